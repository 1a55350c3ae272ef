#include "app/llm/endpoints.hpp"

#include <mutex>

namespace app::llm {

namespace {
std::mutex mu;
std::optional<TimeLimits> override_limits;
}  // namespace

TimeLimits time_limits() {
  std::lock_guard lk(mu);
  return override_limits.value_or(TimeLimits{});
}

namespace detail {
void set_time_limits(std::optional<TimeLimits> limits) {
  std::lock_guard lk(mu);
  override_limits = limits;
}
}  // namespace detail

}  // namespace app::llm
