// Annual dividend per share of the held symbols: declared by the metrics, or trailing twelve months.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>

#include "app/divuruvav/views.hpp"
#include "app/series/calendar.hpp"
#include "app/series/table.hpp"

namespace app::divuruvav::views {

RatePair ttm_dividend(const market::Frame& hist, Day day) {
  if (!hist || hist->empty() || !hist->has_column("dividend")) return {};
  const Day from = series::add_years(day, -1);
  const auto days = hist->days();
  const auto paid = hist->column("dividend");
  const bool adjust = hist->has_column("close") && hist->has_column("close_unadj");
  std::span<const double> close, unadj;
  if (adjust) {
    close = hist->column("close");
    unadj = hist->column("close_unadj");
  }
  double total = 0.0, adjusted = 0.0;
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (days[i] <= from || days[i] > day) continue;
    const double p = std::isnan(paid[i]) ? 0.0 : paid[i];
    total += p;
    double ratio = 1.0;
    if (adjust && !std::isnan(close[i]) && !std::isnan(unadj[i]) && unadj[i] > 0) ratio = close[i] / unadj[i];
    adjusted += p * ratio;
  }
  if (!(total > 0)) return {};
  return {total, adjust ? adjusted : total};
}

std::vector<std::pair<std::string, RatePair>> dividend_rates(Engine& e, const std::vector<std::string>& syms, Day day,
                                                             const std::map<std::string, std::optional<double>>* prices,
                                                             const MetricsFetch& metrics, std::string_view basis) {
  std::vector<std::pair<std::string, RatePair>> out;
  auto put = [&](const std::string& sym, RatePair p) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == sym; });
    if (it == out.end()) out.emplace_back(sym, p);
    else it->second = p;
  };
  if (basis == "ttm") {
    const auto start = e.state()->hist_start;
    for (const std::string& sym : syms) {
      market::Frame hist;
      try {
        if (start) hist = e.services().history(sym, *start);
      } catch (const std::exception&) {
        hist = nullptr;
      }
      put(sym, ttm_dividend(hist, day));
    }
    return out;
  }

  std::vector<Json> records(syms.size(), Json::object());
  std::vector<std::exception_ptr> errors(syms.size());
  if (metrics && !syms.empty()) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < syms.size();) {
        try {
          records[i] = metrics(syms[i]);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      }
    };
    const std::size_t n = std::min<std::size_t>(DIVIDEND_METRICS_WORKERS, syms.size());
    std::vector<std::jthread> pool;
    pool.reserve(n);
    for (std::size_t w = 0; w < n; ++w) pool.emplace_back(work);
    pool.clear();  // joins: every fetch has finished before any error is looked at
  }
  for (const auto& err : errors)
    if (err) std::rethrow_exception(err);

  for (std::size_t i = 0; i < syms.size(); ++i) {
    const Json& m = records[i].is_object() ? records[i] : Json::object();
    std::optional<double> rate;
    if (auto it = m.find("dividendRate"); it != m.end() && it->is_number()) rate = it->get<double>();
    std::optional<double> price;
    if (prices)
      if (auto p = prices->find(syms[i]); p != prices->end()) price = p->second;
    if (!rate || *rate == 0.0) {
      auto y = m.find("dividendYield");
      if (y != m.end() && y->is_number() && y->get<double>() != 0.0 && price && *price != 0.0)
        rate = y->get<double>() * *price;
    }
    put(syms[i], {rate, rate});
  }
  return out;
}

}  // namespace app::divuruvav::views
