#include "runtime/runtime.hpp"

#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>

#include <algorithm>
#include <future>

namespace velk::runtime {

namespace {
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// Runs the loop until it is stopped. Log lines finished during a pass (the
// handlers ready at once, at most kPass of them) are written together when
// the pass ends.
void run_loop(asio::io_context& io) {
  constexpr int kPass = 64;
  log::begin_batching();
  while (io.run_one() > 0) {
    for (int i = 1; i < kPass && io.poll_one() > 0; ++i) {
    }
    log::flush_thread();
  }
  log::end_batching();
}

}  // namespace

Runtime::Runtime(unsigned workers) : io_(std::make_unique<asio::io_context>()) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  work_ = std::make_shared<WorkGuard>(io_->get_executor());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] {
      auto name = "velk-worker-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      run_loop(*io_);
    });
  }
}

Runtime::~Runtime() { stop(); }

asio::io_context& Runtime::context() { return *io_; }

asio::any_io_executor Runtime::executor() { return io_->get_executor(); }

void Runtime::stop() {
  work_.reset();
  io_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

Runtime& global() {
  // Never destroyed: tasks may still be running while the process exits.
  static Runtime* rt = new Runtime();
  return *rt;
}

void spawn(asio::any_io_executor ex, Task<void> task, std::string target) {
  asio::co_spawn(ex, std::move(task), [target = std::move(target)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log::error(target, "Task failed: {}", err.what());
    } catch (...) {
      log::error(target, "Task failed with an unknown error");
    }
  });
}

void block_on(asio::any_io_executor ex, Task<void> task) {
  auto fut = asio::co_spawn(ex, std::move(task), asio::use_future);
  fut.get();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace velk::runtime
