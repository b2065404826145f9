// Wire values for PC/SC handles that are wider than the channel's 32 bits (WinSCard's
// handles are pointer-sized on 64-bit Windows). Each context and card the service hands
// out gets a 32-bit value of this table; a value the table did not give out, or gave out
// for the other kind of handle, is unknown, and the caller answers an invalid handle
// without asking the service. A native handle that fits in 32 bits keeps its own value
// when that value is free, so that traces show the service's handles where they can.
//
// Cards belong to the context they were connected on: removing a context removes its
// cards. Thread-safe; the lock is an operating-system mutex, so a thread ended by force
// while it holds it hands it on as abandoned instead of blocking every later call.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "platform/handle.h"

namespace os::pcsc {

class HandleTable {
 public:
  HandleTable() = default;
  ~HandleTable();
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // The wire value of a new context, or of a new card of the known context `context`.
  // Return 0 when no value can be had (no memory, no free value, `context` unknown).
  uint32_t addContext(uint64_t native);
  uint32_t addCard(uint64_t native, uint32_t context);

  // Write the service's handle and return true when `wire` is a known handle of that kind.
  bool findContext(uint32_t wire, uint64_t& native);
  bool findCard(uint32_t wire, uint64_t& native);

  // Forget a context with its cards, or one card. Unknown values are ignored.
  void removeContext(uint32_t wire);
  void removeCard(uint32_t wire);

 private:
  struct Entry {
    uint64_t native;
    uint32_t context;  // 0 for a context; the owning context's wire value for a card
  };
  class Guard;
  uint32_t add(uint64_t native, uint32_t context);
  bool find(uint32_t wire, bool card, uint64_t& native);

  Handle mutex();  // created at first use: the table lives in a load-time global
  std::atomic<Handle> mutex_{nullptr};
  std::map<uint32_t, Entry> entries_;
  uint32_t next_ = 0x80000000u;  // where values for wide handles are looked for first
};

}  // namespace os::pcsc
