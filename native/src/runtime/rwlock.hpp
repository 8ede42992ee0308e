#pragma once
// A reader-writer lock for coroutines: any number of readers or one writer.
// A task that has to wait suspends instead of blocking its thread, and
// waiters are served strictly in arrival order, so a writer that waits holds
// back the readers that arrive after it.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace velk::runtime {

class RwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(other.lock_), write_(other.write_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();
    bool owns() const { return lock_ != nullptr; }

   private:
    friend class RwLock;
    Guard(RwLock* lock, bool write) : lock_(lock), write_(write) {}
    RwLock* lock_ = nullptr;
    bool write_ = false;
  };

  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<Guard> read();
  boost::asio::awaitable<Guard> write();

  // Non-waiting attempts (tests and synchronous callers).
  bool try_read(Guard& out);
  bool try_write(Guard& out);

  // For tests: how many tasks are queued.
  std::size_t waiting() const;

 private:
  struct Waiter;
  boost::asio::awaitable<Guard> acquire(bool write);
  void unlock(bool write);

  mutable std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// A value behind its own lock.
template <class T>
class Locked {
 public:
  template <class Guarded>
  class Ref {
   public:
    Ref(RwLock::Guard g, Guarded* v) : guard_(std::move(g)), value_(v) {}
    Guarded& operator*() const { return *value_; }
    Guarded* operator->() const { return value_; }
    void release() { guard_.release(); value_ = nullptr; }

   private:
    RwLock::Guard guard_;
    Guarded* value_;
  };

  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}

  boost::asio::awaitable<Ref<const T>> read() {
    auto g = co_await lock_.read();
    co_return Ref<const T>(std::move(g), &value_);
  }
  boost::asio::awaitable<Ref<T>> write() {
    auto g = co_await lock_.write();
    co_return Ref<T>(std::move(g), &value_);
  }
  RwLock& lock() { return lock_; }
  // Unlocked access, for set-up before any task runs.
  T& unsafe_get() { return value_; }

 private:
  RwLock lock_;
  T value_{};
};

}  // namespace velk::runtime
