#pragma once
// Operator-funded AI budgets and language-model usage statistics.
// Row records of the main database: one member per column in declaration order. `fields` visits
// (column name, member, insert default) so that app/models/record.hpp can read and write any record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/conventions.hpp"
#include "app/models/record.hpp"

namespace app::models {

// Table `subsidy_budgets`.
struct SubsidyBudget {
  static constexpr std::string_view TABLE = "subsidy_budgets";
  std::string owner_key;
  double spent_usd = 0.0;
  Timestamp created_at{};
  std::optional<std::string> created_ip;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("owner_key", r.owner_key, Default::None);
    f("spent_usd", r.spent_usd, Default::None);
    f("created_at", r.created_at, Default::None);
    f("created_ip", r.created_ip, Default::None);
  }
};

// Table `subsidy_ip_days`.
struct SubsidyIpDay {
  static constexpr std::string_view TABLE = "subsidy_ip_days";
  std::string ip;
  std::string day;
  std::int64_t budgets_started = 0;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("ip", r.ip, Default::None);
    f("day", r.day, Default::None);
    f("budgets_started", r.budgets_started, Default::None);
  }
};

// Table `subsidy_global_days`.
struct SubsidyGlobalDay {
  static constexpr std::string_view TABLE = "subsidy_global_days";
  std::string day;
  double spent_usd = 0.0;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("day", r.day, Default::None);
    f("spent_usd", r.spent_usd, Default::None);
  }
};

// Table `llm_usage_totals`.
struct LlmUsageTotal {
  static constexpr std::string_view TABLE = "llm_usage_totals";
  std::string owner_sid;
  std::int64_t in_tokens = 0;
  std::int64_t out_tokens = 0;
  Timestamp since{};

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("owner_sid", r.owner_sid, Default::None);
    f("in_tokens", r.in_tokens, Default::None);
    f("out_tokens", r.out_tokens, Default::None);
    f("since", r.since, Default::None);
  }
};

// Table `llm_call_stats`.
struct LlmCallStat {
  static constexpr std::string_view TABLE = "llm_call_stats";
  std::string hour;
  std::string call_type;
  std::string model;
  std::int64_t calls = 0;
  std::int64_t in_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::int64_t cache_write_tokens = 0;
  std::int64_t out_tokens = 0;
  double cost_usd = 0.0;
  std::int64_t prefix_tokens = 0;
  std::int64_t core_tokens = 0;
  std::int64_t tools_tokens = 0;
  std::int64_t history_tokens = 0;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("hour", r.hour, Default::None);
    f("call_type", r.call_type, Default::None);
    f("model", r.model, Default::None);
    f("calls", r.calls, Default::None);
    f("in_tokens", r.in_tokens, Default::None);
    f("cached_tokens", r.cached_tokens, Default::None);
    f("cache_write_tokens", r.cache_write_tokens, Default::None);
    f("out_tokens", r.out_tokens, Default::None);
    f("cost_usd", r.cost_usd, Default::None);
    f("prefix_tokens", r.prefix_tokens, Default::None);
    f("core_tokens", r.core_tokens, Default::None);
    f("tools_tokens", r.tools_tokens, Default::None);
    f("history_tokens", r.history_tokens, Default::None);
  }
};

}  // namespace app::models
