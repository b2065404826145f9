// A process-wide object that the engine's threads use to their very end: the trace writer
// and the settings manager. A library's statics go at process exit or unload, perhaps in
// the middle of a session: on POSIX exit() runs them while threads still run, and a thread
// that was given up may still be inside a call. So such an object is destroyed with the
// other statics only when no thread can reach it any more: not while a Windows process is
// ending (its threads died where they stood, locks held), and not once a thread was ended
// by force (os::threadEndedByForce). It is then left to the process end (a given-up thread
// keeps the module loaded, so the object stays in place for it).
//
// The connection lists of the adapters are made at first use, after these, and so go
// first: their engines stop the workers and the monitor while these still stand.
#pragma once

#include <utility>

#include "platform/process.h"
#include "platform/thread.h"

namespace os {

template <class T>
union LastingGlobal {
  template <class... Args>
  explicit LastingGlobal(Args&&... args) : object(std::forward<Args>(args)...) {}
  ~LastingGlobal() {
    if (!processEnding() && !threadEndedByForce()) object.~T();
  }
  LastingGlobal(const LastingGlobal&) = delete;
  LastingGlobal& operator=(const LastingGlobal&) = delete;

  T object;
};

}  // namespace os
