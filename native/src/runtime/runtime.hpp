#pragma once
// The multi-threaded runtime every task runs on: one worker per core, each
// with an event loop (io_context) of its own. A task stays on the loop it was
// started on, so nothing of one task needs a strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio { class io_context; }

namespace velk::runtime {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 0);  // 0: one per core
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A loop for a new task: each call the next one in turn.
  asio::any_io_executor executor();
  // The loop of worker `i` (0 <= i < workers()).
  asio::any_io_executor executor(unsigned i);
  unsigned workers() const { return static_cast<unsigned>(loops_.size()); }

  // Stops the workers and joins them; pending tasks are dropped.
  void stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
};

// The loop the calling thread runs, or nullptr on a thread that runs none.
asio::io_context* current_loop();

// For a connection accepted on `ex`: the next loop of the runtime that `ex`
// belongs to, or a strand of `ex` when it is no runtime's loop.
asio::any_io_executor next_loop(const asio::any_io_executor& ex);

// The process-wide runtime (created on first use).
Runtime& global();

// Starts `task` detached. An exception that escapes it is logged once under
// `target` and goes no further.
void spawn(asio::any_io_executor ex, Task<void> task, std::string target = "velk_app");

// Runs `task` on `ex` and blocks the calling thread until it ends (tests,
// start-up). Rethrows what the task threw.
void block_on(asio::any_io_executor ex, Task<void> task);

// Sleeps without holding the thread.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace velk::runtime
