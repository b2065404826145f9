// Times a call that may hang (a host call while the PC/SC service does not answer): the
// call runs on a thread of its own, and the test waits for it a limited time only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace vex::test {

// Runs `call` and waits up to `limit` for it to return; then runs `unblock` (which lets a
// hung call go on) and waits for the call's end. Returns how long the call took, or
// nothing when it had not returned within `limit`.
inline std::optional<std::chrono::steady_clock::duration> timeCallThatMayHang(
    const std::function<void()>& call, const std::function<void()>& unblock,
    std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> returned{false};
  Clock::time_point end;
  const Clock::time_point begin = Clock::now();
  std::thread caller([&] {
    call();
    end = Clock::now();
    returned = true;
  });
  while (!returned.load() && Clock::now() - begin < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool inTime = returned.load();
  unblock();
  caller.join();
  if (!inTime) return std::nullopt;
  return end - begin;
}

}  // namespace vex::test
