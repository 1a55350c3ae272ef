#include "app/core/ctx.hpp"

namespace app::ctx {
namespace {
thread_local std::unique_ptr<Context> bound_ctx;
const Context& empty() {
  static const Context c;
  return c;
}
}  // namespace

const Context& current() { return bound_ctx ? *bound_ctx : empty(); }

Context* bound() { return bound_ctx.get(); }

Bind::Bind(Context c) : previous_(std::move(bound_ctx)), had_previous_(previous_ != nullptr) {
  bound_ctx = std::make_unique<Context>(std::move(c));
}

Bind::~Bind() { bound_ctx = std::move(previous_); }

}  // namespace app::ctx
