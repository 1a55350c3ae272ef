#include "app/core/ctx.hpp"

namespace app::ctx {
namespace {
thread_local std::unique_ptr<Context> bound;
const Context& empty() {
  static const Context c;
  return c;
}
}  // namespace

const Context& current() { return bound ? *bound : empty(); }

Bind::Bind(Context c) : previous_(std::move(bound)), had_previous_(previous_ != nullptr) {
  bound = std::make_unique<Context>(std::move(c));
}

Bind::~Bind() { bound = std::move(previous_); }

}  // namespace app::ctx
