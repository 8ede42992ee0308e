#pragma once
// The multi-threaded runtime every task runs on: one io_context, one worker
// per core.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

  asio::io_context& context();
  asio::any_io_executor executor();
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  // Stops the workers and joins them; pending tasks are dropped.
  void stop();

 private:
  std::unique_ptr<asio::io_context> io_;
  std::shared_ptr<void> work_;
  std::vector<std::thread> threads_;
};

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
