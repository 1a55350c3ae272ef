#pragma once
// Shared news cache: pooled items, summaries, demand counts and the daily batch jobs.
// Row records of the main database: one member per column in declaration order. `fields` visits
// (column name, member, insert default) so that app/models/record.hpp can read and write any record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/conventions.hpp"
#include "app/models/record.hpp"

namespace app::models {

// Table `news_pool`.
struct NewsPoolItem {
  static constexpr std::string_view TABLE = "news_pool";
  std::string symbol;
  std::string items;
  std::string digest;
  Timestamp fetched_at{};

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("symbol", r.symbol, Default::None);
    f("items", r.items, Default::None);
    f("digest", r.digest, Default::None);
    f("fetched_at", r.fetched_at, Default::None);
  }
};

// Table `news_summaries`.
struct NewsSummary {
  static constexpr std::string_view TABLE = "news_summaries";
  std::string symbol;
  std::string digest;
  std::string summary;
  std::string model;
  std::int64_t articles = 0;
  std::int64_t fetched = 0;
  std::string origin = "ondemand";
  Timestamp created_at{};

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("symbol", r.symbol, Default::None);
    f("digest", r.digest, Default::None);
    f("summary", r.summary, Default::None);
    f("model", r.model, Default::None);
    f("articles", r.articles, Default::None);
    f("fetched", r.fetched, Default::None);
    f("origin", r.origin, Default::None);
    f("created_at", r.created_at, Default::None);
  }
};

// Table `news_demand`.
struct NewsDemand {
  static constexpr std::string_view TABLE = "news_demand";
  std::string symbol;
  std::string day;
  std::int64_t views = 0;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("symbol", r.symbol, Default::None);
    f("day", r.day, Default::None);
    f("views", r.views, Default::None);
  }
};

// Table `news_batch_jobs`.
struct NewsBatchJob {
  static constexpr std::string_view TABLE = "news_batch_jobs";
  std::string day;
  std::string status;
  std::optional<std::string> batch_id;
  std::optional<std::string> input_file_id;
  std::optional<std::string> output_file_id;
  std::string symbols = "[]";
  std::int64_t requested = 0;
  std::int64_t applied = 0;
  std::int64_t failed = 0;
  std::optional<std::string> error;
  Timestamp created_at{};
  Timestamp updated_at{};

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("day", r.day, Default::None);
    f("status", r.status, Default::None);
    f("batch_id", r.batch_id, Default::None);
    f("input_file_id", r.input_file_id, Default::None);
    f("output_file_id", r.output_file_id, Default::None);
    f("symbols", r.symbols, Default::None);
    f("requested", r.requested, Default::None);
    f("applied", r.applied, Default::None);
    f("failed", r.failed, Default::None);
    f("error", r.error, Default::None);
    f("created_at", r.created_at, Default::None);
    f("updated_at", r.updated_at, Default::None);
  }
};

}  // namespace app::models
