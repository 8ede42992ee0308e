#include "runtime/rwlock.hpp"

#include "runtime/unique_function.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace velk::runtime {

namespace asio = boost::asio;

struct RwLock::Waiter {
  bool write;
  asio::any_io_executor ex;
  UniqueFunction handler;
};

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

bool RwLock::try_read(Guard& out) {
  std::lock_guard g(mu_);
  if (!queue_.empty() || writer_) return false;
  ++readers_;
  out = Guard(this, false);
  return true;
}

bool RwLock::try_write(Guard& out) {
  std::lock_guard g(mu_);
  if (!queue_.empty() || writer_ || readers_ > 0) return false;
  writer_ = true;
  out = Guard(this, true);
  return true;
}

std::size_t RwLock::waiting() const {
  std::lock_guard g(mu_);
  return queue_.size();
}

asio::awaitable<RwLock::Guard> RwLock::acquire(bool write) {
  {
    // Uncontended: take it without suspending.
    std::lock_guard g(mu_);
    if (queue_.empty() && !writer_ && (!write || readers_ == 0)) {
      if (write) writer_ = true; else ++readers_;
      co_return Guard(this, write);
    }
  }
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, write, ex](auto handler) {
        std::unique_lock g(mu_);
        if (queue_.empty() && !writer_ && (!write || readers_ == 0)) {
          // Released between the two looks.
          if (write) writer_ = true; else ++readers_;
          g.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
          return;
        }
        auto w = std::make_shared<Waiter>();
        w->write = write;
        w->ex = ex;
        w->handler = std::move(handler);
        queue_.push_back(std::move(w));
      },
      asio::use_awaitable);
  // The releasing task granted the lock to us before waking us.
  co_return Guard(this, write);
}

void RwLock::unlock(bool write) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard g(mu_);
    if (write) writer_ = false; else --readers_;
    while (!queue_.empty()) {
      auto& front = queue_.front();
      if (front->write) {
        if (readers_ == 0 && !writer_) {
          writer_ = true;
          woken.push_back(std::move(front));
          queue_.pop_front();
        }
        break;
      }
      if (writer_) break;
      ++readers_;
      woken.push_back(std::move(front));
      queue_.pop_front();
    }
  }
  for (auto& w : woken) {
    asio::post(w->ex, [h = std::move(w->handler)]() mutable { std::move(h)(); });
  }
}

}  // namespace velk::runtime
