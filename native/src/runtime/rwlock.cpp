#include "runtime/rwlock.hpp"

#include "runtime/unique_function.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk::runtime {

namespace asio = boost::asio;

// One queued task. It lives in the waiting coroutine's frame: whoever takes
// it off the queue must not touch it after posting its handler, because the
// task may resume and end at once.
struct RwLock::Waiter {
  bool write = false;
  Section section = nullptr;  // null: the task waits for a guard
  void* ctx = nullptr;
  asio::any_io_executor ex;
  UniqueFunction handler;
  Waiter* next = nullptr;
};

namespace {

void resume(asio::any_io_executor ex, UniqueFunction handler) {
  asio::post(ex, [h = std::move(handler)]() mutable { h(); });
}

}  // namespace

RwLock::Guard& RwLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = other.lock_;
    write_ = other.write_;
    other.lock_ = nullptr;
  }
  return *this;
}

void RwLock::Guard::release() {
  if (lock_) {
    auto* l = lock_;
    lock_ = nullptr;
    l->unlock(write_);
  }
}

asio::awaitable<RwLock::Guard> RwLock::read() { return acquire(false); }
asio::awaitable<RwLock::Guard> RwLock::write() { return acquire(true); }

bool RwLock::grantable(bool write) const {
  return head_ == nullptr && !writer_ && (!write || readers_ == 0);
}

bool RwLock::try_read(Guard& out) {
  std::lock_guard g(mu_);
  if (!grantable(false)) return false;
  ++readers_;
  out = Guard(this, false);
  return true;
}

bool RwLock::try_write(Guard& out) {
  std::lock_guard g(mu_);
  if (!grantable(true)) return false;
  writer_ = true;
  out = Guard(this, true);
  return true;
}

std::size_t RwLock::waiting() const {
  std::lock_guard g(mu_);
  return queued_;
}

asio::awaitable<RwLock::Guard> RwLock::acquire(bool write) {
  {
    // Uncontended: take it without suspending.
    std::lock_guard g(mu_);
    if (grantable(write)) {
      if (write) writer_ = true; else ++readers_;
      co_return Guard(this, write);
    }
  }
  Waiter w;
  w.write = write;
  co_await wait_in_line(w);
  // The releasing task granted the lock to us before waking us.
  co_return Guard(this, write);
}

bool RwLock::try_run(bool write, Section section, void* ctx) {
  {
    std::lock_guard g(mu_);
    if (!grantable(write)) return false;
    if (write) writer_ = true; else ++readers_;
  }
  section(ctx);
  unlock(write);
  return true;
}

asio::awaitable<void> RwLock::run_queued(bool write, Section section, void* ctx) {
  Waiter w;
  w.write = write;
  w.section = section;
  w.ctx = ctx;
  co_await wait_in_line(w);
  // The releasing task ran the section for us.
}

asio::awaitable<void> RwLock::wait_in_line(Waiter& w) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &w, ex](auto handler) {
        std::unique_lock g(mu_);
        if (grantable(w.write)) {
          // Released since the first look.
          if (w.write) writer_ = true; else ++readers_;
          g.unlock();
          if (w.section) {
            w.section(w.ctx);
            unlock(w.write);
          }
          resume(ex, std::move(handler));
          return;
        }
        w.ex = ex;
        w.handler = std::move(handler);
        if (tail_) tail_->next = &w; else head_ = &w;
        tail_ = &w;
        ++queued_;
      },
      asio::use_awaitable);
}

void RwLock::unlock(bool write) {
  Waiter* woken = nullptr;  // waiters served here, woken after
  Waiter* woken_tail = nullptr;
  std::unique_lock g(mu_);
  if (write) writer_ = false; else --readers_;
  while (head_) {
    Waiter* w = head_;
    if (writer_ || (w->write && readers_ > 0)) break;
    head_ = w->next;
    if (!head_) tail_ = nullptr;
    w->next = nullptr;
    --queued_;
    const bool w_write = w->write;
    if (w_write) writer_ = true; else ++readers_;
    if (w->section) {
      // Run it here, in its turn, and drop its hold before its task is woken:
      // once the task goes on, the lock no longer holds anything for it.
      g.unlock();
      w->section(w->ctx);
      g.lock();
      if (w_write) writer_ = false; else --readers_;
    }
    if (woken_tail) woken_tail->next = w; else woken = w;
    woken_tail = w;
    if (w_write && !w->section) break;
  }
  g.unlock();
  while (woken) {
    Waiter* w = woken;
    woken = w->next;
    resume(std::move(w->ex), std::move(w->handler));
  }
}

}  // namespace velk::runtime
