#include "runtime/runtime.hpp"

#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>

#include <algorithm>
#include <future>
#include <optional>

namespace velk::runtime {

namespace {
thread_local asio::io_context* t_loop = nullptr;

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// Runs the loop until it is stopped. Log lines finished during a pass (the
// handlers ready at once, at most kPass of them) are written together when
// the pass ends.
void run_loop(asio::io_context& io) {
  constexpr int kPass = 64;
  t_loop = &io;
  log::begin_batching();
  while (io.run_one() > 0) {
    for (int i = 1; i < kPass && io.poll_one() > 0; ++i) {
    }
    log::flush_thread();
  }
  log::end_batching();
  t_loop = nullptr;
}


// Marks an io_context as one of a runtime's loops, so that a server
// accepting on it can hand connections to the runtime's other loops.
struct LoopOf final : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit LoopOf(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override {}
  Runtime* runtime = nullptr;
};

}  // namespace

struct Runtime::Loop {
  // Hint 1: only this loop's thread runs it, so Asio takes no locks for
  // its handlers.
  asio::io_context io{1};
  std::optional<WorkGuard> work{io.get_executor()};
  std::thread thread;
};

Runtime::Runtime(unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  loops_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    auto loop = std::make_unique<Loop>();
    asio::make_service<LoopOf>(loop->io).runtime = this;
    loops_.push_back(std::move(loop));
  }
  for (unsigned i = 0; i < workers; ++i) {
    loops_[i]->thread = std::thread([io = &loops_[i]->io, i] {
      auto name = "velk-worker-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      run_loop(*io);
    });
  }
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() {
  return executor(next_.fetch_add(1, std::memory_order_relaxed) % workers());
}

asio::any_io_executor Runtime::executor(unsigned i) { return loops_.at(i)->io.get_executor(); }

void Runtime::stop() {
  for (auto& l : loops_) {
    l->work.reset();
    l->io.stop();
  }
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
  }
}

asio::io_context* current_loop() { return t_loop; }

asio::any_io_executor next_loop(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (asio::has_service<LoopOf>(ctx)) {
    if (Runtime* rt = asio::use_service<LoopOf>(ctx).runtime) return rt->executor();
  }
  return asio::make_strand(ex);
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
