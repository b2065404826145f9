// The channel connections of one adapter, each owning its engine. Sessions that share a
// process may run on channel threads of their own, so the list itself is locked; each
// connection's state is touched only by the thread its host calls it on.
//
// The list lives until the library's statics go (process exit or unload), which may come
// in the middle of a session. It is made on first use, after every load-time global, and
// so goes before them: the engines it still holds are torn down (their workers and monitor
// stopped) while the trace writer and the settings manager they use are still there; a
// thread of theirs that cannot be waited for is given up, except where the module's code is
// about to go with the statics (Windows: os::moduleStaticsGoing). A Windows process that is
// ending has already lost every other thread, their locks with them: then nothing is torn
// down or waited for.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/process.h"
#include "platform/thread.h"

template <class Connection>
class ConnectionList {
 public:
  ConnectionList() = default;
  ConnectionList(const ConnectionList&) = delete;
  ConnectionList& operator=(const ConnectionList&) = delete;

  ~ConnectionList() {
    os::moduleStaticsGoing();
    if (os::processEnding()) {
      for (auto& connection : connections_) static_cast<void>(connection.release());
      return;
    }
    std::vector<std::unique_ptr<Connection>> ending;
    {
      std::lock_guard lock(lock_);
      ending.swap(connections_);
    }
    ending.clear();
  }

  // Raises std::bad_alloc when the list cannot grow (the connection is then destroyed).
  Connection& add(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(lock_);
    connections_.push_back(std::move(connection));
    return *connections_.back();
  }

  // The first connection that `matches`, or null.
  template <class Match>
  Connection* find(Match matches) {
    std::lock_guard lock(lock_);
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const auto& connection) { return matches(*connection); });
    return it == connections_.end() ? nullptr : it->get();
  }

  // Takes the connection out of the list; the caller destroys it outside the lock.
  std::unique_ptr<Connection> remove(const Connection* connection) {
    std::lock_guard lock(lock_);
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const auto& held) { return held.get() == connection; });
    if (it == connections_.end()) return nullptr;
    std::unique_ptr<Connection> removed = std::move(*it);
    connections_.erase(it);
    return removed;
  }

  template <class Visit>
  void forEach(Visit visit) {
    std::lock_guard lock(lock_);
    for (const auto& connection : connections_) visit(*connection);
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<Connection>> connections_;
};
