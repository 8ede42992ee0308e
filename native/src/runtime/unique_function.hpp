#pragma once
// A move-only `void()` callable: holds a completion handler until it is
// posted back to its executor.

#include <memory>
#include <type_traits>
#include <utility>

namespace velk::runtime {

class UniqueFunction {
 public:
  UniqueFunction() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, UniqueFunction>)
  UniqueFunction(F f) : p_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit by design
  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const { return p_ != nullptr; }
  void operator()() {
    auto p = std::move(p_);
    p->call();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void call() override { std::move(f)(); }
    F f;
  };
  std::unique_ptr<Base> p_;
};

}  // namespace velk::runtime
