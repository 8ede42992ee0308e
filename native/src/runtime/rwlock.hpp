#pragma once
// A reader-writer lock for coroutines: any number of readers or one writer.
// A task that has to wait suspends instead of blocking its thread, and
// waiters are served strictly in arrival order, so a writer that waits holds
// back the readers that arrive after it.
//
// Two ways in. `read()` / `write()` give a guard that may be held across
// awaits. `run_read(f)` / `run_write(f)` hand a short section that never
// suspends to the lock: when the lock is free it runs at once, without
// suspending; otherwise it is queued, and the task that releases the lock
// before it runs it in its turn and then wakes its owner. So a section never
// holds the lock across a wake-up from another thread, and a queue of short
// sections drains on one thread instead of convoying through the scheduler.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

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

  // Runs `f()` holding the lock (shared or exclusive) and gives its result.
  // `f` must not suspend or block; what it throws reaches the caller.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_read(F f) { return run(false, std::move(f)); }
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_write(F f) { return run(true, std::move(f)); }

  // Non-waiting attempts (tests and synchronous callers).
  bool try_read(Guard& out);
  bool try_write(Guard& out);

  // For tests: how many tasks are queued.
  std::size_t waiting() const;

 private:
  struct Waiter;
  using Section = void (*)(void*) noexcept;

  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(bool write, F f);

  boost::asio::awaitable<Guard> acquire(bool write);
  // Runs `section(ctx)` at once when the lock is free; false when it is not.
  bool try_run(bool write, Section section, void* ctx);
  // Queues the section behind the current holders; returns once it has run.
  boost::asio::awaitable<void> run_queued(bool write, Section section, void* ctx);
  // Queues `w`, or grants it at once when the lock was released meanwhile.
  boost::asio::awaitable<void> wait_in_line(Waiter& w);
  bool grantable(bool write) const;
  void unlock(bool write);

  mutable std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  // Intrusive FIFO of waiters; each lives in its waiting coroutine's frame.
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t queued_ = 0;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RwLock::run(bool write, F f) {
  using R = std::invoke_result_t<F&>;
  struct Ctx {
    F* f;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;
  } ctx{&f};
  Section section = [](void* p) noexcept {
    auto* c = static_cast<Ctx*>(p);
    try {
      if constexpr (std::is_void_v<R>) {
        (*c->f)();
      } else {
        c->result.emplace((*c->f)());
      }
    } catch (...) {
      c->error = std::current_exception();
    }
  };
  if (!try_run(write, section, &ctx)) co_await run_queued(write, section, &ctx);
  if (ctx.error) std::rethrow_exception(ctx.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*ctx.result);
}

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
  // `f(const T&)` / `f(T&)` as a section of the lock (see RwLock::run_read).
  template <class F>
  auto with_read(F f) {
    return lock_.run_read([this, f = std::move(f)]() mutable { return f(std::as_const(value_)); });
  }
  template <class F>
  auto with_write(F f) {
    return lock_.run_write([this, f = std::move(f)]() mutable { return f(value_); });
  }
  RwLock& lock() { return lock_; }
  // Unlocked access, for set-up before any task runs.
  T& unsafe_get() { return value_; }

 private:
  RwLock lock_;
  T value_{};
};

}  // namespace velk::runtime
