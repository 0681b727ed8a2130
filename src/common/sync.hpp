#pragma once
// Locks the shared states use.
//  - PoisonMutex<T>: a mutex around a value that reports itself poisoned once a holder
//    left it by an exception (the holder "failed inside"); it stays poisoned.
//  - FifoLock<T>: a one-permit lock that admits waiters in the order they asked and
//    cannot be poisoned.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane::common {

struct Poisoned {};

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)),
                                 uncaught_(o.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Marks the lock poisoned explicitly (a holder that failed without throwing).
    void poison() { owner_->poisoned_ = true; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  std::expected<Guard, Poisoned> lock() {
    std::unique_lock l(mu_);
    if (poisoned_) return std::unexpected(Poisoned{});
    return Guard(this, std::move(l));
  }

  enum class TryResult { Acquired, Busy, Poisoned };
  // Non-waiting attempt. On success the guard is placed in out.
  TryResult try_lock(std::optional<Guard>& out) {
    std::unique_lock l(mu_, std::try_to_lock);
    if (!l.owns_lock()) return TryResult::Busy;
    if (poisoned_) return TryResult::Poisoned;
    out.emplace(Guard(this, std::move(l)));
    return TryResult::Acquired;
  }

  bool is_poisoned() {
    std::lock_guard l(mu_);
    return poisoned_;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

template <class T>
class FifoLock {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->release();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class FifoLock;
    explicit Guard(FifoLock* owner) : owner_(owner) {}
    FifoLock* owner_;
  };

  explicit FifoLock(T value) : value_(std::move(value)) {}

  Guard lock() {
    std::unique_lock l(mu_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(l, [&] { return serving_ == ticket; });
    return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::unique_lock l(mu_);
    if (serving_ != next_ticket_) return std::nullopt;
    ++next_ticket_;
    return Guard(this);
  }

  // The holder and the waiters with a ticket, for whoever must know that a waiter has queued.
  std::uint64_t queued() {
    std::lock_guard l(mu_);
    return next_ticket_ - serving_;
  }

 private:
  void release() {
    {
      std::lock_guard l(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  T value_;
};

}  // namespace quorvane::common
