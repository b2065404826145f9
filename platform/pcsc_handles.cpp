#include "platform/pcsc_handles.h"

#include <iterator>
#include <new>

#include "platform/mutex.h"

namespace os::pcsc {

// Holds the table's mutex; an abandoned one counts as acquired (the entries are changed
// only by map operations that either complete or throw before they change anything).
class HandleTable::Guard {
 public:
  explicit Guard(HandleTable& table) : mutex_(table.mutex()) {
    const WaitResult result =
        mutex_ != nullptr ? waitForSingleObject(mutex_, kInfinite) : WaitResult::Failed;
    held_ = result == WaitResult::Signalled || result == WaitResult::Abandoned;
  }
  ~Guard() {
    if (held_) releaseMutex(mutex_);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool held() const { return held_; }

 private:
  Handle mutex_;
  bool held_ = false;
};

HandleTable::~HandleTable() {
  if (Handle mutex = mutex_.load()) closeHandle(mutex);
}

Handle HandleTable::mutex() {
  Handle mutex = mutex_.load(std::memory_order_acquire);
  if (mutex != nullptr) return mutex;
  Handle created = createMutex(nullptr);
  if (created == nullptr) return nullptr;
  if (mutex_.compare_exchange_strong(mutex, created, std::memory_order_acq_rel)) return created;
  closeHandle(created);  // another thread was first
  return mutex;
}

uint32_t HandleTable::add(uint64_t native, uint32_t context) {
  Guard guard(*this);
  if (!guard.held()) return 0;
  if (context != 0) {
    auto owner = entries_.find(context);
    if (owner == entries_.end() || owner->second.context != 0) return 0;
  }
  uint32_t wire = static_cast<uint32_t>(native);
  if (wire != native || wire == 0 || entries_.count(wire) != 0) {
    // A wide handle, or its value is taken: the next free value from `next_` on. The
    // table cannot hold 2^32 entries, so a free value is found.
    if (entries_.size() >= 0xFFFFFFFEu) return 0;
    do {
      wire = next_++;
    } while (wire == 0 || entries_.count(wire) != 0);
  }
  try {
    entries_.emplace(wire, Entry{native, context});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return wire;
}

uint32_t HandleTable::addContext(uint64_t native) { return add(native, 0); }

uint32_t HandleTable::addCard(uint64_t native, uint32_t context) {
  return context != 0 ? add(native, context) : 0;
}

bool HandleTable::find(uint32_t wire, bool card, uint64_t& native) {
  Guard guard(*this);
  if (!guard.held()) return false;
  auto it = entries_.find(wire);
  if (it == entries_.end() || (it->second.context != 0) != card) return false;
  native = it->second.native;
  return true;
}

bool HandleTable::findContext(uint32_t wire, uint64_t& native) { return find(wire, false, native); }

bool HandleTable::findCard(uint32_t wire, uint64_t& native) { return find(wire, true, native); }

void HandleTable::removeContext(uint32_t wire) {
  Guard guard(*this);
  if (!guard.held() || wire == 0) return;
  auto it = entries_.find(wire);
  if (it == entries_.end() || it->second.context != 0) return;
  entries_.erase(it);
  for (auto card = entries_.begin(); card != entries_.end();)
    card = card->second.context == wire ? entries_.erase(card) : std::next(card);
}

void HandleTable::removeCard(uint32_t wire) {
  Guard guard(*this);
  if (!guard.held()) return;
  auto it = entries_.find(wire);
  if (it != entries_.end() && it->second.context != 0) entries_.erase(it);
}

}  // namespace os::pcsc
