// A process-wide object that the engine's threads use to their very end: the trace writer
// and the settings manager. A library's statics go at process exit or unload, perhaps in
// the middle of a session: on POSIX exit() runs them while threads still run, and a thread
// that was given up may still be inside a call. So such an object is destroyed with the
// other statics only when no thread can reach it any more: not while a Windows process is
// ending (its threads died where they stood, locks held), and not once a thread was ended
// by force (os::threadEndedByForce). It is then left to the process end (a given-up thread
// keeps the module loaded, so the object stays in place for it).
//
// Load and unload order. Statics go in the reverse order of their construction, so each
// lasting global is constructed in the order of need (VEX_LOAD_ORDER with its rank below,
// before every unranked static of the library):
//   1. the code-page caches (os::kLoadRankCodePages): the settings store converts texts;
//      the named key constants (kLoadRankKeyNames, settings/key_names.h): the manager
//      copies them into its catalogue at its first read;
//   2. the settings manager (kLoadRankSettings): the trace writer reads its file name
//      through it on every record;
//   3. the trace writer (kLoadRankTrace);
//   4. the PC/SC binding (kLoadRankPcsc: the loaded pcsc-lite, platform/posix/pcsc.cpp; the
//      handle table, platform/win32/pcsc.cpp): the engines' workers and monitor call it to
//      their end (releasing contexts, cancelling a wait).
// Their constructors store constants and allocate nothing; no file, path, environment
// variable or locale is looked at until the first use. Every other static of the library
// (unranked, or made at first use: the adapters' connection lists at the first entry
// call) is constructed after them and so destroyed before them: the engines stop their
// workers and the monitor, and the platform closes what it kept open, while the PC/SC
// binding, the trace writer and the manager still stand. Then the binding goes, then the
// trace writer, then the manager, then the caches: a record written while the statics go
// reaches a writer whose manager stands.
#pragma once

#include <utility>

#include "platform/process.h"
#include "platform/thread.h"

// Ranks for GCC's init_priority (101 to 65535; unranked statics come after all of them).
#define VEX_LOAD_ORDER(rank) __attribute__((init_priority(rank)))

namespace os {

inline constexpr int kLoadRankCodePages = 1000;
inline constexpr int kLoadRankKeyNames = 1000;
inline constexpr int kLoadRankSettings = 1001;
inline constexpr int kLoadRankTrace = 1002;
inline constexpr int kLoadRankPcsc = 1003;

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
