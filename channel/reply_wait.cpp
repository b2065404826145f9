#include "channel/reply_wait.h"

#include <algorithm>
#include <string>
#include <thread>

#include "platform/environment.h"

namespace {
// How long a wait looks before it sleeps: a thread that sleeps takes tens of microseconds
// to wake (about 25 us on a virtual machine, the whole engine's cost and more next to a
// transmit of 150 us), so the wait looks for about twice as long as the last wait took,
// at least kMinLook and at most kMaxLook: results that come within a millisecond find the
// thread awake, and slower ones, for which a wake-up is small, cost kMinLook of looking.
constexpr std::chrono::microseconds kMinLook{100};
constexpr std::chrono::microseconds kMaxLook{1000};

std::chrono::nanoseconds lookFor(std::chrono::nanoseconds lastWait) {
  if (lastWait > kMaxLook) return kMinLook;
  return std::clamp<std::chrono::nanoseconds>(2 * lastWait, kMinLook, kMaxLook);
}
}  // namespace

uint64_t CReplyWait::open() noexcept {
  if (bound_.count() <= 0) return 0;
  try {
    std::lock_guard lock(mutex_);
    const uint64_t token = nextToken_++;
    windows_.emplace_back(token, Clock::now() + bound_);
    return token;
  } catch (...) {
    return 0;  // no window: this request's reply comes at a later poll, as without the wait
  }
}

void CReplyWait::close(uint64_t token) noexcept {
  if (token == 0) return;
  try {
    std::lock_guard lock(mutex_);
    auto window = std::find_if(windows_.begin(), windows_.end(),
                               [&](const auto& open) { return open.first == token; });
    if (window == windows_.end()) return;  // its time had passed already
    windows_.erase(window);
    ++events_;
    changed_.notify_all();
  } catch (...) {
  }
}

void CReplyWait::messageQueued() noexcept {
  ++events_;
  try {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  } catch (...) {
  }
}

void CReplyWait::waitWhileEmpty(const std::function<bool()>& isEmpty) {
  if (bound_.count() <= 0) return;
  // A fast card answers sooner than a thread that sleeps wakes: the first moments are
  // spent looking, not sleeping.
  std::unique_lock lock(mutex_);
  const Clock::time_point start = Clock::now();
  const Clock::time_point spinUntil = start + lookFor(lastWait_);
  while (isEmpty()) {
    const Clock::time_point now = Clock::now();
    while (!windows_.empty() && windows_.front().second <= now) windows_.pop_front();
    if (windows_.empty()) break;
    if (now < spinUntil) {
      const uint64_t seen = events_.load();
      lock.unlock();
      while (events_.load() == seen && Clock::now() < spinUntil) std::this_thread::yield();
      lock.lock();
      continue;
    }
    changed_.wait_until(lock, windows_.back().second);
  }
  lastWait_ = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

std::chrono::microseconds replyWaitFromEnvironment() {
  std::string text;
  if (!os::readEnvironmentVariable(kReplyWaitVariable, text) || text.empty()) return kDefaultReplyWait;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultReplyWait;
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), kMaxReplyWait.count());
  }
  return std::chrono::microseconds(value);
}
