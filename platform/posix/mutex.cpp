#include "platform/mutex.h"

#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/posix/objects.h"
#include "platform/process.h"

namespace os {
namespace {

class Mutex;

// The mutexes the calling thread owns, so that they can be marked abandoned when the
// thread ends while holding them: a list threaded through the mutexes themselves (a mutex
// has one owner at a time). The thread-local is a plain pointer on purpose: a thread-local
// with a destructor makes every host thread that ever took one of our locks run our code
// when it ends, after a host may have unloaded us. Threads of the layer abandon what they
// hold before their handle is signalled; a host thread returns from every call it makes
// into us before it ends, and so holds nothing then.
thread_local Mutex* tHeld = nullptr;

class Mutex final : public Object {
 public:
  explicit Mutex(std::string name) : name_(std::move(name)) {}
  ~Mutex() override;

  WaitResult wait(uint32_t timeoutMs) override {
    const uint32_t self = currentThreadId();
    std::unique_lock lock(state_);
    if (owner_ == self) {
      ++count_;
      return WaitResult::Signalled;
    }
    ++waiters_;
    const bool acquired = waitUntil(released_, lock, timeoutMs, [&] { return owner_ == 0; });
    --waiters_;
    if (!acquired) return WaitResult::Timeout;
    owner_ = self;
    count_ = 1;
    const bool wasAbandoned = abandoned_;
    abandoned_ = false;
    addReference();  // held by the owner's list until released
    nextHeld_ = tHeld;
    tHeld = this;
    return wasAbandoned ? WaitResult::Abandoned : WaitResult::Signalled;
  }

  bool release() override {
    bool waited;
    {
      std::lock_guard lock(state_);
      if (owner_ != currentThreadId() || count_ == 0) return false;
      if (--count_ > 0) return true;
      // Off the owner's list while still the owner: the next owner threads it into its own.
      unlinkFromHeld();
      owner_ = 0;
      waited = waiters_ != 0;
    }
    if (waited) released_.notify_one();
    dropReference();  // the owner's list's reference
    return true;
  }

  // Called at the end of a thread that still owns this mutex.
  void abandon() {
    nextHeld_ = nullptr;
    bool waited;
    {
      std::lock_guard lock(state_);
      owner_ = 0;
      count_ = 0;
      abandoned_ = true;
      waited = waiters_ != 0;
    }
    if (waited) released_.notify_one();
    dropReference();
  }

 private:
  void unlinkFromHeld() {
    for (Mutex** link = &tHeld; *link != nullptr; link = &(*link)->nextHeld_) {
      if (*link == this) {
        *link = nextHeld_;
        break;
      }
    }
    nextHeld_ = nullptr;
  }

  friend void os::abandonMutexesHeldByThisThread();

  const std::string name_;
  std::mutex state_;
  std::condition_variable released_;
  uint32_t owner_ = 0;  // thread id, 0 when free
  uint32_t count_ = 0;
  uint32_t waiters_ = 0;  // threads waiting for the owner to release it
  bool abandoned_ = false;
  Mutex* nextHeld_ = nullptr;  // the owner's next held mutex; the owner's thread alone
};

// An object that is never destroyed, kept in the module's own storage rather than on the
// heap: unloading the module then leaves nothing of it behind.
template <typename T>
class NeverDestroyed {
 public:
  NeverDestroyed() { ::new (static_cast<void*>(storage_)) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// Named mutexes of this process. An entry lives as long as some handle refers to it. Never
// destroyed: threads may still end (and release named mutexes) while the process exits.
NeverDestroyed<std::mutex> gNamesLockStorage;
NeverDestroyed<std::map<std::string, Mutex*>> gNamedStorage;
std::mutex& gNamesLock = gNamesLockStorage.get();
std::map<std::string, Mutex*>& gNamed = gNamedStorage.get();

Mutex::~Mutex() {
  if (name_.empty()) return;
  std::lock_guard lock(gNamesLock);
  auto it = gNamed.find(name_);
  if (it != gNamed.end() && it->second == this) gNamed.erase(it);
}

Handle findNamed(const std::string& name) {
  auto it = gNamed.find(name);
  if (it == gNamed.end()) return nullptr;
  // The mutex may be in its destructor, waiting for gNamesLock: take it only while alive.
  int references = it->second->references.load();
  while (references > 0) {
    if (it->second->references.compare_exchange_weak(references, references + 1))
      return it->second;
  }
  return nullptr;
}

}  // namespace

void abandonMutexesHeldByThisThread() {
  // abandon() may drop the last reference: step on before it runs.
  Mutex* mutex = tHeld;
  tHeld = nullptr;
  while (mutex != nullptr) {
    Mutex* next = mutex->nextHeld_;
    mutex->abandon();
    mutex = next;
  }
}

Handle createMutex(const char* name) {
  if (name == nullptr || *name == '\0') return new (std::nothrow) Mutex(std::string());
  std::lock_guard lock(gNamesLock);
  if (Handle existing = findNamed(name)) return existing;
  auto* mutex = new (std::nothrow) Mutex(name);
  if (mutex != nullptr) gNamed[name] = mutex;
  return mutex;
}

Handle createMutexForEveryone(const char* name) {
  // Objects of this layer are private to the process: there is no descriptor to build.
  return createMutex(name);
}

Handle openMutex(const char* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard lock(gNamesLock);
  return findNamed(name);
}

bool releaseMutex(Handle mutex) { return mutex != nullptr && mutex->release(); }

}  // namespace os
