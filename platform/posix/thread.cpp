#include "platform/thread.h"

#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/posix/objects.h"

namespace os {
namespace {

// A given-up thread goes on running code of the module that holds this layer (the plugin,
// inside a host) until its current call returns. A host that unloads the plugin in the
// meantime would pull that code from under it, so from the first give-up on the module
// stays loaded for the rest of the process.
void keepThisModuleLoaded() {
  static const bool pinned = [] {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&keepThisModuleLoaded), &self) == 0 ||
        self.dli_fname == nullptr)
      return false;
    // NOLOAD: only takes another reference to the module already loaded; NODELETE: never
    // unmapped, whatever the host's dlclose calls.
    return dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }();
  (void)pinned;
}

std::atomic<bool> gEndedByForce{false};

// glibc takes a thread's static TLS (and its own record of the thread) out of the stack it
// is given, so in a host whose libraries hold much of it a small stack would leave the
// thread less than it was given for: that part comes on top. glibc's own minimum tells its
// size; __pthread_get_minstack is not part of its public interface, so it is looked up.
size_t stackTakenByTls(const pthread_attr_t& attributes) {
  using MinimumStack = size_t (*)(const pthread_attr_t*);
  static const auto minimumStack =
      reinterpret_cast<MinimumStack>(dlsym(RTLD_DEFAULT, "__pthread_get_minstack"));
  if (minimumStack == nullptr) return 0;
  const size_t minimum = minimumStack(&attributes);
  return minimum > static_cast<size_t>(PTHREAD_STACK_MIN) ? minimum - PTHREAD_STACK_MIN : 0;
}

// A thread is signalled (waits return, its exit code reads) only once it has been joined:
// until then its last steps (the notify, dropping its reference, perhaps this object's
// destructor, the return) still run this library's code, and a host may unload the library
// as soon as a wait for the thread returns. Those steps take no lock and no time worth
// waiting for, so whoever first sees the function finished joins the thread there. A
// thread given up is never joined (it may be inside a call for long): its module stays
// loaded instead (keepThisModuleLoaded), and it is detached when its object goes.
class Thread final : public Object {
 public:
  Thread(ThreadFunction function, void* argument) : function_(function), argument_(argument) {}
  ~Thread() override {
    if (finished_ && !joined_) pthread_detach(id_);
  }

  WaitResult wait(uint32_t timeoutMs) override {
    std::unique_lock lock(state_);
    if (!waitUntil(ended_, lock, timeoutMs, [&] { return finished_ || givenUp_; }))
      return WaitResult::Timeout;
    joinFinished();
    return WaitResult::Signalled;
  }

  uint32_t exitCode() {
    std::lock_guard lock(state_);
    if (!finished_ && !givenUp_) return kStillActive;
    joinFinished();
    return exitCode_;
  }

  // The thread is given up: it is not waited for any more and its own result is ignored.
  void giveUp(uint32_t code) {
    {
      std::lock_guard lock(state_);
      if (finished_ || givenUp_) {
        joinFinished();
        return;
      }
      exitCode_ = code;
      givenUp_ = true;
    }
    gEndedByForce = true;
    keepThisModuleLoaded();
    ended_.notify_all();
  }

  static void* run(void* self) {
    auto* thread = static_cast<Thread*>(self);
    const uint32_t code = thread->function_(thread->argument_);
    abandonMutexesHeldByThisThread();
    {
      std::lock_guard lock(thread->state_);
      thread->id_ = pthread_self();
      thread->finished_ = true;
      if (!thread->givenUp_) thread->exitCode_ = code;
    }
    thread->ended_.notify_all();
    thread->dropReference();  // the thread's own reference
    return nullptr;
  }

 private:
  // With state_ held, once the function has finished: the thread's last steps need no lock.
  void joinFinished() {
    if (!finished_ || joined_ || givenUp_) return;
    pthread_join(id_, nullptr);
    joined_ = true;
  }

  const ThreadFunction function_;
  void* const argument_;
  std::mutex state_;
  std::condition_variable ended_;
  uint32_t exitCode_ = kStillActive;
  bool finished_ = false;  // the function returned; id_ is set
  bool joined_ = false;
  bool givenUp_ = false;
  pthread_t id_{};
};

}  // namespace

Handle createThread(ThreadFunction function, void* argument, size_t stackBytes) {
  auto* thread = new (std::nothrow) Thread(function, argument);
  if (thread == nullptr) return nullptr;
  thread->addReference();  // for the running thread
  pthread_t id;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
  int rc = 0;
  if (stackBytes != 0) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = stackBytes + stackTakenByTls(attributes);
    size = (size + page - 1) / page * page;
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    rc = pthread_attr_setstacksize(&attributes, size);
  }
  if (rc == 0) rc = pthread_create(&id, &attributes, &Thread::run, thread);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    thread->dropReference();
    thread->dropReference();
    return nullptr;
  }
  return thread;
}

bool getExitCodeThread(Handle thread, uint32_t& exitCode) {
  auto* t = dynamic_cast<Thread*>(thread);
  if (t == nullptr) return false;
  exitCode = t->exitCode();
  return true;
}

bool terminateThread(Handle thread, uint32_t exitCode) {
  auto* t = dynamic_cast<Thread*>(thread);
  if (t == nullptr) return false;
  t->giveUp(exitCode);
  return true;
}

bool giveUpThread(Handle thread) {
  terminateThread(thread, 0);
  return true;
}

void moduleStaticsGoing() {}

bool threadEndedByForce() { return gEndedByForce.load(); }

}  // namespace os
