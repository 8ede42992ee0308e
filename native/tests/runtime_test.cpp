#include "runtime/rwlock.hpp"

#include "log/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <mutex>
#include <set>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace velk;
using namespace std::chrono_literals;
using runtime::RwLock;
namespace asio = boost::asio;

namespace {

// Tasks that take the lock, note that they hold it, and keep it until told.
struct Holders {
  RwLock lock;
  std::mutex mu;
  std::vector<std::string> granted;
  std::vector<runtime::OneShotSender<runtime::Signal>> releases;
  std::atomic<int> finished{0};
  int sections = 0;
  std::atomic<int> sections_done{0};

  ~Holders() {
    for (auto& r : releases) r.close();
    wait_until([&] { return finished.load() == static_cast<int>(releases.size()); });
    wait_until([&] { return sections_done.load() == sections; });
  }

  void start(const std::string& name, bool write) {
    auto [tx, rx] = runtime::oneshot<runtime::Signal>();
    releases.push_back(std::move(tx));
    runtime::spawn(test::test_runtime().executor(),
                   [](Holders* self, std::string n, bool w, runtime::OneShotReceiver<runtime::Signal> r)
                       -> runtime::Task<void> {
                     auto guard = w ? co_await self->lock.write() : co_await self->lock.read();
                     {
                       std::lock_guard g(self->mu);
                       self->granted.push_back(n);
                     }
                     co_await r.recv();
                     guard.release();
                     self->finished.fetch_add(1);
                   }(this, name, write, std::move(rx)));
  }

  // A task that hands the lock a section noting its name; it holds nothing
  // after the section ran.
  void start_section(const std::string& name, bool write) {
    ++sections;
    runtime::spawn(test::test_runtime().executor(),
                   [](Holders* self, std::string n, bool w) -> runtime::Task<void> {
                     auto note = [&] {
                       std::lock_guard g(self->mu);
                       self->granted.push_back(n);
                     };
                     if (w) co_await self->lock.run_write(note); else co_await self->lock.run_read(note);
                     self->sections_done.fetch_add(1);
                   }(this, name, write));
  }

  // Starts a task and waits until it either holds the lock or queues.
  void arrive(const std::string& name, bool write, bool section = false) {
    auto before_q = lock.waiting();
    auto before_g = granted_count();
    if (section) start_section(name, write); else start(name, write);
    wait_until([&] { return lock.waiting() > before_q || granted_count() > before_g; });
  }

  std::size_t granted_count() {
    std::lock_guard g(mu);
    return granted.size();
  }
  std::vector<std::string> order() {
    std::lock_guard g(mu);
    return granted;
  }
  void release(std::size_t i) { releases[i].send(runtime::Signal{}); }

  template <class P>
  static void wait_until(P pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(pred());
  }
};

}  // namespace

TEST(RwLock, ReadersShareWritersExclude) {
  Holders h;
  h.arrive("r1", false);
  h.arrive("r2", false);
  EXPECT_EQ(h.order(), (std::vector<std::string>{"r1", "r2"}));
  h.arrive("w", true);
  EXPECT_EQ(h.lock.waiting(), 1u);
  h.release(0);
  h.release(1);
  Holders::wait_until([&] { return h.granted_count() == 3; });
  for (std::size_t i = 2; i < h.releases.size(); ++i) h.release(i);
}

TEST(RwLock, WaitingWriterHoldsBackLaterReaders) {
  Holders h;
  h.arrive("r1", false);
  h.arrive("w", true);
  h.arrive("r2", false);  // would fit beside r1, but the writer came first
  EXPECT_EQ(h.order(), (std::vector<std::string>{"r1"}));
  EXPECT_EQ(h.lock.waiting(), 2u);
  RwLock::Guard g;
  EXPECT_FALSE(h.lock.try_read(g));

  h.release(0);
  Holders::wait_until([&] { return h.granted_count() == 2; });
  EXPECT_EQ(h.order(), (std::vector<std::string>{"r1", "w"}));
  h.release(1);
  Holders::wait_until([&] { return h.granted_count() == 3; });
  EXPECT_EQ(h.order().back(), "r2");
  h.release(2);
}

TEST(RwLock, WakesInArrivalOrder) {
  Holders h;
  h.arrive("w0", true);
  h.arrive("w1", true);
  h.arrive("r1", false);
  h.arrive("r2", false);
  h.arrive("w2", true);
  h.arrive("r3", false);
  EXPECT_EQ(h.lock.waiting(), 5u);

  h.release(0);  // w0 -> w1
  Holders::wait_until([&] { return h.granted_count() == 2; });
  h.release(1);  // w1 -> r1 and r2 together
  Holders::wait_until([&] { return h.granted_count() == 4; });
  EXPECT_EQ(h.lock.waiting(), 2u);
  h.release(2);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.granted_count(), 4u);  // w2 still waits for r2
  h.release(3);
  Holders::wait_until([&] { return h.granted_count() == 5; });
  h.release(4);
  Holders::wait_until([&] { return h.granted_count() == 6; });
  // r1 and r2 are woken together; which of them runs first is up to the workers.
  auto order = h.order();
  std::sort(order.begin() + 2, order.begin() + 4);
  EXPECT_EQ(order, (std::vector<std::string>{"w0", "w1", "r1", "r2", "w2", "r3"}));
  h.release(5);
}

TEST(RwLock, ManyTasksKeepCountsExact) {
  runtime::Locked<long> counter;
  std::atomic<int> done{0};
  constexpr int kTasks = 400;
  for (int i = 0; i < kTasks; ++i) {
    runtime::spawn(test::test_runtime().executor(),
                   [](runtime::Locked<long>* c, std::atomic<int>* d, int n) -> runtime::Task<void> {
                     if (n % 4 == 0) {
                       auto v = co_await c->read();
                       (void)*v;
                     } else {
                       auto v = co_await c->write();
                       long old = *v;
                       co_await runtime::sleep_for(std::chrono::microseconds(n % 7));
                       *v = old + 1;
                     }
                     d->fetch_add(1);
                   }(&counter, &done, i));
  }
  Holders::wait_until([&] { return done.load() == kTasks; });
  EXPECT_EQ(counter.unsafe_get(), kTasks - kTasks / 4);
}

TEST(RwLock, SectionsRunInTheirTurnBetweenGuards) {
  constexpr bool kSection = true;
  Holders h;
  h.arrive("w0", true);
  h.arrive("s1", true, kSection);
  h.arrive("r1", false);
  h.arrive("s2", false, kSection);
  h.arrive("w1", true);
  h.arrive("s3", true, kSection);
  EXPECT_EQ(h.lock.waiting(), 5u);

  h.release(0);  // w0 -> s1 runs, then r1 and s2 together; w1 waits for r1
  Holders::wait_until([&] { return h.granted_count() == 4; });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.granted_count(), 4u);
  EXPECT_EQ(h.lock.waiting(), 2u);
  h.release(1);  // r1 -> w1
  Holders::wait_until([&] { return h.granted_count() == 5; });
  EXPECT_EQ(h.lock.waiting(), 1u);
  h.release(2);  // w1 -> s3
  Holders::wait_until([&] { return h.granted_count() == 6; });
  auto order = h.order();
  // r1 is granted before s2 runs, but notes its name only once it is resumed.
  std::sort(order.begin() + 2, order.begin() + 4);
  EXPECT_EQ(order, (std::vector<std::string>{"w0", "s1", "r1", "s2", "w1", "s3"}));
  EXPECT_EQ(h.lock.waiting(), 0u);
  // s3 notes its name while it runs under the lock; the lock is free once
  // its task has gone on.
  Holders::wait_until([&] { return h.sections_done.load() == h.sections; });
  RwLock::Guard g;
  EXPECT_TRUE(h.lock.try_write(g));
}

TEST(RwLock, SectionResultsAndFailuresReachTheCaller) {
  runtime::Locked<int> value(41);
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued);
    RwLock::Guard held;
    if (queued) ASSERT_TRUE(value.lock().try_write(held));
    std::thread releaser([&] {
      if (!queued) return;
      Holders::wait_until([&] { return value.lock().waiting() == 1; });
      held.release();
    });
    EXPECT_EQ(test::run([&]() { return value.with_write([](int& v) { return ++v; }); }), queued ? 43 : 42);
    releaser.join();
    if (queued) ASSERT_TRUE(value.lock().try_write(held));
    std::thread releaser2([&] {
      if (!queued) return;
      Holders::wait_until([&] { return value.lock().waiting() == 1; });
      held.release();
    });
    EXPECT_THROW(test::run([&]() -> runtime::Task<void> {
                   co_await value.with_read([](const int&) -> int { throw std::runtime_error("section"); });
                 }),
                 std::runtime_error);
    releaser2.join();
    RwLock::Guard after;
    EXPECT_TRUE(value.lock().try_write(after));  // a failed section still releases
  }
}

TEST(RwLock, SectionsAndGuardsKeepCountsExact) {
  runtime::Locked<long> counter;
  std::atomic<int> done{0};
  constexpr int kTasks = 600;
  for (int i = 0; i < kTasks; ++i) {
    runtime::spawn(test::test_runtime().executor(),
                   [](runtime::Locked<long>* c, std::atomic<int>* d, int n) -> runtime::Task<void> {
                     switch (n % 4) {
                       case 0: {
                         auto seen = co_await c->with_read([](const long& v) { return v; });
                         (void)seen;
                         break;
                       }
                       case 1: {
                         auto v = co_await c->write();
                         long old = *v;
                         co_await runtime::sleep_for(std::chrono::microseconds(n % 7));
                         *v = old + 1;
                         break;
                       }
                       default:
                         co_await c->with_write([](long& v) { ++v; });
                     }
                     d->fetch_add(1);
                   }(&counter, &done, i));
  }
  Holders::wait_until([&] { return done.load() == kTasks; });
  EXPECT_EQ(counter.unsafe_get(), kTasks - kTasks / 4);
}

TEST(Runtime, EachWorkerRunsItsOwnLoopAndNewTasksTakeTurns) {
  runtime::Runtime rt(3);
  auto thread_of = [](asio::any_io_executor ex) {
    std::promise<std::thread::id> where;
    asio::post(ex, [&] { where.set_value(std::this_thread::get_id()); });
    return where.get_future().get();
  };
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) threads.insert(thread_of(rt.executor()));
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(thread_of(rt.executor(1)), thread_of(rt.executor(1)));
  // Connections accepted on a loop go to the runtime's loops in turn.
  std::set<std::thread::id> spread;
  for (int i = 0; i < 3; ++i) spread.insert(thread_of(runtime::next_loop(rt.executor(0))));
  EXPECT_EQ(spread.size(), 3u);

  // An executor of no runtime: the connection stays on it.
  asio::io_context other;
  auto guard = asio::make_work_guard(other);
  std::thread runner([&] { other.run(); });
  auto runner_id = runner.get_id();
  EXPECT_EQ(thread_of(runtime::next_loop(other.get_executor())), runner_id);
  guard.reset();
  runner.join();
}

TEST(Runtime, LoopWritesItsLogLinesWhenAPassEnds) {
  // Nobody flushes: the worker writes what its tasks logged once it runs out
  // of ready work.
  std::mutex mu;
  std::vector<std::string> seen;
  log::reset_for_tests(log::Config{false, log::Filter::info_default()});
  log::set_sink([&](std::string_view line) {
    std::lock_guard g(mu);
    seen.emplace_back(line);
  });
  runtime::spawn(test::test_runtime().executor(), []() -> runtime::Task<void> {
    log::info("velk_app::test", "first");
    co_await runtime::sleep_for(1ms);
    log::info("velk_app::test", "second");
  }());
  Holders::wait_until([&] {
    std::lock_guard g(mu);
    return seen.size() == 2;
  });
  log::set_sink({});
  log::reset_for_tests(log::Config{});
  EXPECT_NE(seen.at(0).find("velk_app::test: first"), std::string::npos);
  EXPECT_NE(seen.at(1).find("velk_app::test: second"), std::string::npos);
}

TEST(OneShot, DeliversOnceWhateverComesFirst) {
  using runtime::RecvStatus;
  // Sent before the wait.
  {
    auto [tx, rx] = runtime::oneshot<int>();
    EXPECT_TRUE(tx.send(7));
    auto r = test::run([&]() { return rx.recv(1s); });
    EXPECT_EQ(r.status, RecvStatus::Value);
    EXPECT_EQ(*r.value, 7);
  }
  // Sent while the receiver waits, from another thread.
  {
    auto [tx, rx] = runtime::oneshot<std::string>();
    std::thread t([&tx = tx] {
      std::this_thread::sleep_for(20ms);
      tx.send("late");
    });
    auto r = test::run([&]() { return rx.recv(5s); });
    t.join();
    EXPECT_EQ(r.status, RecvStatus::Value);
    EXPECT_EQ(*r.value, "late");
  }
  // Sender closed, or dropped, without sending.
  {
    auto [tx, rx] = runtime::oneshot<int>();
    tx.close();
    EXPECT_EQ(test::run([&]() { return rx.recv(1s); }).status, RecvStatus::Closed);
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = runtime::oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(test::run([&]() { return rx.recv(); }).status, RecvStatus::Closed);
  }
}

TEST(OneShot, DeadlineAndDroppedReceiver) {
  using runtime::RecvStatus;
  auto [tx, rx] = runtime::oneshot<int>();
  auto r = test::run([&]() { return rx.recv(30ms); });
  EXPECT_EQ(r.status, RecvStatus::Timeout);
  EXPECT_FALSE(tx.receiver_gone());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(3));
}

TEST(OneShot, RacingSendAndDeadline) {
  // Either outcome is fine; neither may be lost or delivered twice.
  for (int i = 0; i < 200; ++i) {
    auto [tx, rx] = runtime::oneshot<int>();
    std::thread t([&tx = tx] { tx.send(1); });
    auto r = test::run([&]() { return rx.recv(std::chrono::microseconds(50)); });
    t.join();
    if (r.status == runtime::RecvStatus::Timeout) {
      auto again = test::run([&]() { return rx.recv(1s); });
      EXPECT_EQ(again.status, runtime::RecvStatus::Value);
    } else {
      EXPECT_EQ(r.status, runtime::RecvStatus::Value);
    }
  }
}
