#pragma once
// What the engine's translation units share and nobody else uses.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "app/divuruvav/engine.hpp"

namespace app::divuruvav {

// Runs the tasks on up to `workers` threads, each bound to the caller's context. The first failure
// drops every task that has not started; the running ones finish; the failure of the earliest task
// (in input order) is rethrown.
void run_pool(int workers, std::vector<std::function<void()>>& tasks);

// Seconds with one decimal and "s".
std::string seconds_text(double s);

// The name an error goes by in the log lines of the build and the quote refresh.
std::string error_type_name(const std::exception& e);

// The inputs a build's pricing reads: fixed before the pricing pool starts.
struct Engine::BuildCtx {
  Calendar idx;
  std::string base;
  std::optional<std::string> hist_start;
  std::map<std::string, std::string> conn_exchange;
};

}  // namespace app::divuruvav
