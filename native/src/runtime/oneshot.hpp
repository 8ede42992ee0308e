/*
 * Sender and receiver share one reference-counted state, guarded by its mutex. A receive stores
 * its coroutine's handler there; sending, closing or the deadline takes that handler out and posts
 * it to the receiver's executor, and the resumed receive reads the state to learn which happened.
 * Because taking the handler empties its slot, one wait is resumed only once, however closely
 * these events race.
 */
#pragma once
// A one-shot channel: one value (or none, for a plain signal) sent once from
// any thread to one waiting task. Dropping or closing the sender ends the
// wait with `Closed`; a receive may carry a deadline.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/unique_function.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velk::runtime {

enum class RecvStatus { Value, Closed, Timeout };

// `value` is filled only when `status` is `Value`.
template <class T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> value;
};

namespace detail {
// There is a single `waiter` slot, so only one receive may wait at a time.
template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;    // sent, closed or dropped
  bool receiver_gone = false;
  bool delivered = false;
  boost::asio::any_io_executor waiter_ex;
  UniqueFunction waiter;

  // Call with `g` locked. When a handler is waiting, `g` comes back unlocked; otherwise it is
  // still held. The handler is posted, not called, so the receiver's code never runs inside the
  // sender's call or under the mutex.
  void wake_locked(std::unique_lock<std::mutex>& g) {
    if (!waiter) return;
    auto h = std::move(waiter);
    // The empty slot tells later callers that the wait has already been ended.
    waiter = {};
    auto ex = std::move(waiter_ex);
    g.unlock();
    boost::asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(); });
  }
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  // Closing first ends the wait on the channel being replaced, which would otherwise lose its
  // sender silently.
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) { close(); s_ = std::move(o.s_); }
    return *this;
  }
  ~OneShotSender() { close(); }

  // False when the receiver is gone or the channel already ended; the value
  // is then dropped.
  bool send(T value) {
    // The local keeps the state (and its mutex) alive until the lock is gone.
    auto s = std::move(s_);
    if (!s) return false;
    std::unique_lock g(s->mu);
    if (s->sender_done || s->receiver_gone) return false;
    s->value.emplace(std::move(value));
    s->sender_done = true;
    s->wake_locked(g);
    return true;
  }

  // After a `send` the handle is already empty, so this, and with it the destructor, does nothing.
  // Otherwise the receiver wakes with no value and reports `Closed`.
  void close() {
    auto s = std::move(s_);
    if (!s) return;
    std::unique_lock g(s->mu);
    s->sender_done = true;
    s->wake_locked(g);
  }

  bool receiver_gone() const {
    if (!s_) return true;
    std::lock_guard g(s_->mu);
    return s_->receiver_gone;
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) { drop(); s_ = std::move(o.s_); }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // Waits for the value; `timeout` of nullopt waits without limit.
  boost::asio::awaitable<RecvResult<T>> recv(
      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    namespace asio = boost::asio;
    // A copy keeps the state alive across the suspension, even if this receiver is moved from or
    // destroyed meanwhile.
    auto s = s_;
    if (!s) co_return RecvResult<T>{RecvStatus::Closed, std::nullopt};
    auto ex = co_await asio::this_coro::executor;
    std::optional<asio::steady_timer> timer;
    auto timed_out = std::make_shared<bool>(false);
    {
      std::lock_guard g(s->mu);
      // Once the sender is done the result is settled, so no timer is made and the wait below is
      // skipped.
      if (!s->sender_done) {
        if (timeout) timer.emplace(ex, *timeout);
      }
    }
    if (timer || !ready(*s)) {
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [&](auto handler) {
            std::unique_lock g(s->mu);
            // The sender may have finished since the check above. It found no waiter to wake then,
            // so storing the handler now would leave the task waiting for a wake-up that has
            // already passed.
            if (s->sender_done) {
              g.unlock();
              asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
              return;
            }
            s->waiter = std::move(handler);
            s->waiter_ex = ex;
            if (timer) {
              // The callback holds shared pointers rather than references into the coroutine
              // frame, since it can still run after the receive has returned.
              timer->async_wait([s, timed_out](boost::system::error_code ec) {
                if (ec) return;
                std::unique_lock g2(s->mu);
                // A send or close got there first, so the outcome is not turned into a timeout.
                if (!s->waiter) return;
                *timed_out = true;
                s->wake_locked(g2);
              });
            }
          },
          asio::use_awaitable);
    }
    std::lock_guard g(s->mu);
    if (timer) {
      // A value sent after the deadline fired but before this point is not lost: it stays in the
      // state, undelivered, and a later `recv` returns it.
      if (*timed_out) {
        co_return RecvResult<T>{RecvStatus::Timeout, std::nullopt};
      }
      timer->cancel();
    }
    // Moving from an optional leaves it engaged, so `delivered` is what makes a second `recv`
    // answer `Closed` instead of a moved-from value.
    if (s->value && !s->delivered) {
      s->delivered = true;
      co_return RecvResult<T>{RecvStatus::Value, std::move(s->value)};
    }
    co_return RecvResult<T>{RecvStatus::Closed, std::nullopt};
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  static bool ready(detail::OneShotState<T>& s) {
    std::lock_guard g(s.mu);
    return s.sender_done;
  }
  // Only marks the state: later sends return false, while a value already stored is freed with the
  // state.
  void drop() {
    auto s = std::move(s_);
    if (!s) return;
    std::lock_guard g(s->mu);
    s->receiver_gone = true;
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// A payload-free signal.
struct Signal {};

}  // namespace velk::runtime
