// The bounded reply wait of Parser::response. Each smart-card request handed to a worker
// opens a window of at most W; while the outbox is empty and a window is open, the channel
// thread may wait for a message to be queued, so that the reply to a delivery can carry the
// result that is ready a moment later instead of the empty message (one exchange per
// request instead of two or more). A window closes when its W has passed or when the
// worker is done with the request (answered, dropped, or never to be run); the wait ends
// the moment any message is queued. W = 0 turns the wait off: no window ever opens.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

// The environment variable that sets W in microseconds (0: no wait).
inline constexpr char kReplyWaitVariable[] = "VEX_REPLY_WAIT_US";
inline constexpr std::chrono::microseconds kDefaultReplyWait{20000};
inline constexpr std::chrono::microseconds kMaxReplyWait{1000000};

class CReplyWait {
 public:
  using Clock = std::chrono::steady_clock;

  std::chrono::microseconds bound() const { return bound_; }
  // Only while no window is open (at Parser::init).
  void setBound(std::chrono::microseconds bound) { bound_ = bound; }

  // A request was handed to a worker. Returns its window's token, 0 (no window) when the
  // wait is off or memory runs out. Raises nothing.
  uint64_t open() noexcept;
  // The worker is done with the request of `token`; 0 and unknown tokens are ignored.
  // Raises nothing.
  void close(uint64_t token) noexcept;
  // A message was queued. Raises nothing.
  void messageQueued() noexcept;

  // Returns once `isEmpty` is false or no window is open any more. `isEmpty` is called
  // with this object's lock held: producers signal messageQueued() after queueing, so no
  // message is missed between the test and the wait. Raises what `isEmpty` raises.
  void waitWhileEmpty(const std::function<bool()>& isEmpty);

 private:
  std::chrono::microseconds bound_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Open windows in the order they opened, hence by deadline.
  std::deque<std::pair<uint64_t, Clock::time_point>> windows_;
  uint64_t nextToken_ = 1;
  std::atomic<uint64_t> events_{0};  // messages queued and windows closed, for the first look
  std::chrono::nanoseconds lastWait_{0};  // how long the last wait took (the channel thread's)
};

// W from kReplyWaitVariable: unset or unreadable gives kDefaultReplyWait; larger values
// are capped at kMaxReplyWait.
std::chrono::microseconds replyWaitFromEnvironment();
