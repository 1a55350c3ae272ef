#pragma once
// A lazily produced sequence (a pull object): the body of a coroutine runs only while the consumer
// asks for the next value, on the consumer's thread and in its context. An error of the body reaches
// the consumer from `next()`; dropping the sequence (or `close()`) destroys the body where it waits,
// so whatever it holds open (a provider response) is closed with it.
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace app::llm {

template <class T>
class Gen {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;
    Gen get_return_object() { return Gen(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    std::suspend_always yield_value(T v) {
      value = std::move(v);
      return {};
    }
    void return_void() {}
    void unhandled_exception() { error = std::current_exception(); }
  };

  Gen() = default;
  Gen(Gen&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Gen& operator=(Gen&& other) noexcept {
    if (this != &other) {
      close();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Gen(const Gen&) = delete;
  Gen& operator=(const Gen&) = delete;
  ~Gen() { close(); }

  // The next value; nullopt once the body has ended. Rethrows the body's error (once).
  std::optional<T> next() {
    if (!h_ || h_.done()) return std::nullopt;
    h_.promise().value.reset();
    h_.resume();
    if (auto e = std::exchange(h_.promise().error, nullptr)) std::rethrow_exception(e);
    if (h_.done()) return std::nullopt;
    return std::move(h_.promise().value);
  }

  bool started() const { return static_cast<bool>(h_); }
  void close() {
    if (h_) std::exchange(h_, {}).destroy();
  }

 private:
  explicit Gen(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

}  // namespace app::llm
