#include "app/custom_benchmarks/blend.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "app/series/align.hpp"
#include "app/series/calendar.hpp"

namespace app::custom_benchmarks {

namespace {

bool ticker_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '=' || c == '_';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal number with optional sign, fraction and exponent; spaces around it allowed. Also
// reads "nan"/"inf" so that the caller refuses them by value.
std::optional<double> read_number(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body.front() == '+') {
    body.remove_prefix(1);  // from_chars reads a minus sign only
    if (body.empty() || body.front() == '-' || body.front() == '+') return std::nullopt;
  }
  double v = 0.0;
  const auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (p != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double reads as infinite; too small as zero: either way refused by value.
    return std::isinf(v) || std::fabs(v) > 1.0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

double weight_of(const Json& w) {
  if (w.is_number()) return w.get<double>();
  if (w.is_string()) {
    if (auto v = read_number(w.get<std::string>())) return *v;
  }
  throw std::invalid_argument("weight is not a number");
}

int period_of(Day d, std::string_view rule) {
  const std::chrono::year_month_day ymd{d};
  const int y = static_cast<int>(ymd.year());
  const int m = static_cast<int>(static_cast<unsigned>(ymd.month()));
  if (rule == "monthly") return y * 12 + m;
  if (rule == "quarterly") return y * 4 + (m - 1) / 3;
  return y;
}

}  // namespace

bool valid_ticker(std::string_view t) {
  if (!t.empty() && t.front() == '^') t.remove_prefix(1);
  if (t.empty() || t.size() > 24) return false;
  const char c0 = t.front();
  if (!((c0 >= 'A' && c0 <= 'Z') || (c0 >= '0' && c0 <= '9'))) return false;
  return std::all_of(t.begin() + 1, t.end(), ticker_char);
}

bool is_blend(std::string_view symbol) { return symbol.starts_with(BLEND_PREFIX); }

std::optional<BlendSpec> parse_symbol(std::string_view symbol) {
  if (!is_blend(symbol)) return std::nullopt;
  const std::string_view body = symbol.substr(BLEND_PREFIX.size());
  const auto at = body.rfind('@');
  const std::string_view list = at == std::string_view::npos ? std::string_view{} : body.substr(0, at);
  const std::string_view rule = at == std::string_view::npos ? body : body.substr(at + 1);
  if (std::find(REBALANCE.begin(), REBALANCE.end(), rule) == REBALANCE.end() || list.empty()) return std::nullopt;
  BlendSpec parsed;
  parsed.rebalance = std::string(rule);
  std::size_t pos = 0;
  while (true) {
    const auto plus = list.find('+', pos);
    const std::string_view piece = list.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos);
    const auto star = piece.rfind('*');
    const std::string_view ticker = star == std::string_view::npos ? std::string_view{} : piece.substr(0, star);
    const std::string_view wtext = star == std::string_view::npos ? piece : piece.substr(star + 1);
    const auto w = read_number(wtext);
    if (!w || !valid_ticker(ticker) || !(*w > 0.0) || std::isinf(*w)) return std::nullopt;
    parsed.components.emplace_back(std::string(ticker), *w);
    if (parsed.components.size() > MAX_COMPONENTS) return std::nullopt;
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  double total = 0.0;
  for (const auto& [t, w] : parsed.components) total += w;
  for (auto& [t, w] : parsed.components) w /= total;
  return parsed;
}

std::vector<std::pair<std::string, double>> fractions(const Json& components) {
  std::vector<std::pair<std::string, double>> out;
  double total = 0.0;
  for (const auto& c : components) {
    const double w = weight_of(c.at("weight"));
    out.emplace_back(c.at("symbol").get<std::string>(), w);
    total += w;
  }
  if (total == 0.0) throw std::invalid_argument("weights sum to zero");
  for (auto& [s, w] : out) w /= total;
  return out;
}

std::string format_g6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string blend_symbol(const Json& bench) {
  std::string out(BLEND_PREFIX);
  bool first = true;
  for (const auto& [s, f] : fractions(bench.at("components"))) {
    if (!first) out += '+';
    first = false;
    out += s + "*" + format_g6(f);
  }
  return out + "@" + bench.at("rebalance").get<std::string>();
}

std::vector<bool> rebalance_days(const std::vector<Day>& days, std::string_view rule) {
  std::vector<bool> out(days.size(), false);
  if ((rule != "monthly" && rule != "quarterly" && rule != "yearly") || days.size() < 2) return out;
  for (std::size_t i = 0; i + 1 < days.size(); ++i) out[i] = period_of(days[i], rule) != period_of(days[i + 1], rule);
  return out;
}

std::optional<BlendIndex> blend_index(const std::vector<std::pair<std::string, SparseSeries>>& prices,
                                      const std::map<std::string, double>& weights, std::string_view rule) {
  if (prices.empty()) return std::nullopt;
  std::vector<const SparseSeries*> parts;
  for (const auto& [t, s] : prices) parts.push_back(&s);
  const std::vector<Day> days = series::union_days(parts);
  const std::size_t n = days.size(), k = prices.size();
  // Cells by column on the union calendar; a price that is not above 0 is no price.
  std::vector<std::vector<double>> col(k, std::vector<double>(n, series::MISSING));
  for (std::size_t j = 0; j < k; ++j) {
    const SparseSeries& s = prices[j].second;
    std::size_t i = 0;
    for (std::size_t r = 0; r < s.size(); ++r) {
      while (days[i] < s.day_at(r)) ++i;
      if (s[r] > 0.0) col[j][i] = s[r];
    }
  }
  std::vector<double> w(k);
  for (std::size_t j = 0; j < k; ++j) w[j] = weights.at(prices[j].first);
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < n && !start; ++i) {
    bool ready = true;
    for (std::size_t j = 0; j < k && ready; ++j) ready = !std::isnan(col[j][i]);
    if (ready) start = i;
  }
  if (!start) return std::nullopt;
  for (auto& c : col)
    for (std::size_t i = *start + 1; i < n; ++i)
      if (std::isnan(c[i])) c[i] = c[i - 1];
  const std::vector<Day> kept(days.begin() + static_cast<long>(*start), days.end());
  const std::vector<bool> rb = rebalance_days(kept, rule);
  std::vector<double> units(k);
  for (std::size_t j = 0; j < k; ++j) units[j] = w[j] * 100.0 / col[j][*start];
  std::vector<double> level(n, series::MISSING);
  for (std::size_t t = 0; t < kept.size(); ++t) {
    const std::size_t i = *start + t;
    double l = 0.0;
    for (std::size_t j = 0; j < k; ++j) l += units[j] * col[j][i];
    level[i] = l;
    if (rb[t])
      for (std::size_t j = 0; j < k; ++j) units[j] = w[j] * l / col[j][i];
  }
  return BlendIndex{SparseSeries(days, std::move(level)), days[*start]};
}

}  // namespace app::custom_benchmarks
