// CThreadBudget: how many threads of one kind a channel connection may run, counting the
// threads given up (still inside a service call that does not return) with the others, so
// that neither a hostile server nor a hung PC/SC service can make the connection hold
// more. A thread holds a claim for as long as it runs; the claim may outlive the budget
// (a given-up thread outlives its connection).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class CThreadBudget {
 public:
  class Claim {
   public:
    ~Claim() { release(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Gives the claim back; only the first call counts. Any thread. Raises nothing.
    void release() noexcept {
      if (!released_.exchange(true)) count_->fetch_sub(1);
    }

   private:
    friend class CThreadBudget;
    explicit Claim(std::shared_ptr<std::atomic<uint32_t>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<uint32_t>> count_;
    std::atomic<bool> released_{false};
  };

  explicit CThreadBudget(uint32_t limit) noexcept : limit_(limit) {}

  // A claim, or null when `limit` claims are held already (or memory runs out). Called
  // from one thread at a time. Raises nothing.
  std::unique_ptr<Claim> claim() noexcept {
    try {
      if (count_ == nullptr) count_ = std::make_shared<std::atomic<uint32_t>>(0);
      uint32_t held = count_->load();
      do {
        if (held >= limit_) return nullptr;
      } while (!count_->compare_exchange_weak(held, held + 1));
      try {
        return std::unique_ptr<Claim>(new Claim(count_));
      } catch (...) {
        count_->fetch_sub(1);
      }
    } catch (...) {
    }
    return nullptr;
  }

  uint32_t held() const { return count_ != nullptr ? count_->load() : 0; }
  uint32_t limit() const { return limit_; }

 private:
  std::shared_ptr<std::atomic<uint32_t>> count_;  // made at the first claim
  const uint32_t limit_;
};
