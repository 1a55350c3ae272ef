#include "app/series/ops.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace app::series {

namespace kernels {

std::vector<double> fillna(std::span<const double> v, double value) {
  std::vector<double> out(v.begin(), v.end());
  for (double& x : out)
    if (is_missing(x)) x = value;
  return out;
}

std::vector<double> ffill(std::span<const double> v, std::optional<std::size_t> limit) {
  std::vector<double> out(v.begin(), v.end());
  double last = MISSING;
  std::size_t gap = 0;
  for (double& x : out) {
    if (!is_missing(x)) {
      last = x;
      gap = 0;
    } else if (!is_missing(last) && (!limit || ++gap <= *limit)) {
      x = last;
    }
  }
  return out;
}

std::vector<double> bfill(std::span<const double> v, std::optional<std::size_t> limit) {
  std::vector<double> out(v.begin(), v.end());
  double next = MISSING;
  std::size_t gap = 0;
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    if (!is_missing(*it)) {
      next = *it;
      gap = 0;
    } else if (!is_missing(next) && (!limit || ++gap <= *limit)) {
      *it = next;
    }
  }
  return out;
}

std::vector<double> bfill_leading(std::span<const double> v) {
  std::vector<double> out(v.begin(), v.end());
  auto first = first_valid(v);
  if (first)
    std::fill(out.begin(), out.begin() + static_cast<long>(*first), v[*first]);
  return out;
}

std::vector<double> shift(std::span<const double> v, long periods) {
  const long n = static_cast<long>(v.size());
  std::vector<double> out(v.size(), MISSING);
  for (long i = 0; i < n; ++i) {
    const long from = i - periods;
    if (from >= 0 && from < n) out[static_cast<std::size_t>(i)] = v[static_cast<std::size_t>(from)];
  }
  return out;
}

std::vector<double> pct_change(std::span<const double> v, PctFill fill, long periods) {
  std::vector<double> base = fill == PctFill::Pad ? ffill(v) : std::vector<double>(v.begin(), v.end());
  std::vector<double> prev = shift(base, periods);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = base[i] / prev[i] - 1.0;
  return base;
}

namespace {

template <class Op>
std::vector<double> running(std::span<const double> v, Op op) {
  std::vector<double> out(v.size(), MISSING);
  double acc = MISSING;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (is_missing(v[i])) continue;
    acc = is_missing(acc) ? v[i] : op(acc, v[i]);
    out[i] = acc;
  }
  return out;
}

// One step of the running mean and sum of squared deviations, with a Kahan term, as the windowed
// variance of the data-frame library computes it; following it keeps flat windows at exactly 0.
struct Moments {
  double nobs = 0, mean = 0, ssqdm = 0, comp_add = 0, comp_remove = 0, prev_value = 0;
  std::size_t same_run = 0;

  void add(double val) {
    if (is_missing(val)) return;
    nobs += 1;
    if (val == prev_value) ++same_run;
    else same_run = 1;
    prev_value = val;
    const double prev_mean = mean - comp_add;
    const double y = val - comp_add;
    const double t = y - mean;
    comp_add = t + mean - y;
    mean = nobs != 0 ? mean + t / nobs : 0;
    ssqdm += (val - prev_mean) * (val - mean);
  }

  void remove(double val) {
    if (is_missing(val)) return;
    nobs -= 1;
    if (nobs != 0) {
      const double prev_mean = mean - comp_remove;
      const double y = val - comp_remove;
      const double t = y - mean;
      comp_remove = t + mean - y;
      mean -= t / nobs;
      ssqdm -= (val - prev_mean) * (val - mean);
    } else {
      mean = 0;
      ssqdm = 0;
    }
  }

  double variance(double min_periods) const {
    if (!(nobs >= min_periods && nobs > 1)) return MISSING;
    if (static_cast<double>(same_run) >= nobs) return 0.0;
    return std::max(0.0, ssqdm / (nobs - 1));
  }
};

}  // namespace

std::vector<double> cumsum(std::span<const double> v) { return running(v, [](double a, double b) { return a + b; }); }
std::vector<double> cumprod(std::span<const double> v) { return running(v, [](double a, double b) { return a * b; }); }
std::vector<double> cummax(std::span<const double> v) { return running(v, [](double a, double b) { return std::max(a, b); }); }
std::vector<double> cummin(std::span<const double> v) { return running(v, [](double a, double b) { return std::min(a, b); }); }

std::vector<double> reverse_cumprod(std::span<const double> v) {
  std::vector<double> rev(v.rbegin(), v.rend());
  std::vector<double> out = cumprod(rev);
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<double> rolling_std(std::span<const double> v, std::size_t window,
                                std::optional<std::size_t> min_periods) {
  if (window == 0) throw std::invalid_argument("rolling window must be at least 1");
  const std::size_t minp = min_periods.value_or(window);
  if (minp > window) throw std::invalid_argument("min_periods larger than the window");
  std::vector<double> out(v.size(), MISSING);
  if (v.empty()) return out;
  Moments m;
  m.prev_value = v[0];
  m.same_run = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i >= window) m.remove(v[i - window]);
    m.add(v[i]);
    const double var = m.variance(static_cast<double>(minp));
    out[i] = is_missing(var) ? MISSING : std::sqrt(var);
  }
  return out;
}

}  // namespace kernels

double sum(std::span<const double> v) {
  double s = 0.0;
  for (double x : v)
    if (!is_missing(x)) s += x;
  return s;
}

std::size_t count_valid(std::span<const double> v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](double x) { return !is_missing(x); }));
}

double mean(std::span<const double> v) {
  const std::size_t n = count_valid(v);
  return n == 0 ? MISSING : sum(v) / static_cast<double>(n);
}

double variance(std::span<const double> v) {
  const std::size_t n = count_valid(v);
  if (n < 2) return MISSING;
  const double avg = sum(v) / static_cast<double>(n);
  double sq = 0.0;
  for (double x : v)
    if (!is_missing(x)) sq += (x - avg) * (x - avg);
  return sq / static_cast<double>(n - 1);
}

double stddev(std::span<const double> v) { return std::sqrt(variance(v)); }

std::optional<std::size_t> first_valid(std::span<const double> v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (!is_missing(v[i])) return i;
  return std::nullopt;
}

std::optional<std::size_t> last_valid(std::span<const double> v) {
  for (std::size_t i = v.size(); i-- > 0;)
    if (!is_missing(v[i])) return i;
  return std::nullopt;
}

namespace {

template <class Better>
std::optional<std::size_t> arg_extreme(std::span<const double> v, Better better) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (is_missing(v[i])) continue;
    if (!best || better(v[i], v[*best])) best = i;  // strict: ties keep the earlier position
  }
  return best;
}

}  // namespace

std::optional<std::size_t> argmax(std::span<const double> v) { return arg_extreme(v, std::greater<>{}); }
std::optional<std::size_t> argmin(std::span<const double> v) { return arg_extreme(v, std::less<>{}); }

DaySeries combine(const DaySeries& a, const DaySeries& b, double (*op)(double, double)) {
  if (a.empty() && b.empty()) return DaySeries{a.first_day(), {}};
  const Day first = a.empty() ? b.first_day() : b.empty() ? a.first_day() : std::min(a.first_day(), b.first_day());
  const Day last = a.empty() ? b.last_day() : b.empty() ? a.last_day() : std::max(a.last_day(), b.last_day());
  std::vector<double> out(static_cast<std::size_t>((last - first).count()) + 1);
  if (!a.empty() && !b.empty() && a.first_day() == b.first_day() && a.size() == b.size()) {
    // The common case: two series of one engine calendar.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = op(a[i], b[i]);
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Day d = first + std::chrono::days{static_cast<long>(i)};
      out[i] = op(a.at(d), b.at(d));
    }
  }
  return DaySeries{first, std::move(out)};
}

SparseSeries combine(const SparseSeries& a, const SparseSeries& b, double (*op)(double, double)) {
  if (std::ranges::equal(a.days(), b.days())) {
    std::vector<double> out(a.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = op(a[i], b[i]);
    return a.with_values(std::move(out));
  }
  std::vector<Day> days;
  std::vector<double> out;
  days.reserve(a.size() + b.size());
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a.day_at(i) < b.day_at(j))) {
      days.push_back(a.day_at(i));
      out.push_back(op(a[i++], MISSING));
    } else if (i == a.size() || b.day_at(j) < a.day_at(i)) {
      days.push_back(b.day_at(j));
      out.push_back(op(MISSING, b[j++]));
    } else {
      days.push_back(a.day_at(i));
      out.push_back(op(a[i++], b[j++]));
    }
  }
  return SparseSeries{std::move(days), std::move(out)};
}

namespace {
double plus(double x, double y) { return x + y; }
double minus(double x, double y) { return x - y; }
double times(double x, double y) { return x * y; }
double divided(double x, double y) { return x / y; }
}  // namespace

DaySeries operator+(const DaySeries& a, const DaySeries& b) { return combine(a, b, plus); }
DaySeries operator-(const DaySeries& a, const DaySeries& b) { return combine(a, b, minus); }
DaySeries operator*(const DaySeries& a, const DaySeries& b) { return combine(a, b, times); }
DaySeries operator/(const DaySeries& a, const DaySeries& b) { return combine(a, b, divided); }
SparseSeries operator+(const SparseSeries& a, const SparseSeries& b) { return combine(a, b, plus); }
SparseSeries operator-(const SparseSeries& a, const SparseSeries& b) { return combine(a, b, minus); }
SparseSeries operator*(const SparseSeries& a, const SparseSeries& b) { return combine(a, b, times); }
SparseSeries operator/(const SparseSeries& a, const SparseSeries& b) { return combine(a, b, divided); }

DaySeries sum_across(std::span<const DaySeries* const> parts, std::size_t min_count) {
  std::optional<Day> first, last;
  for (const DaySeries* p : parts) {
    if (p->empty()) continue;
    first = first ? std::min(*first, p->first_day()) : p->first_day();
    last = last ? std::max(*last, p->last_day()) : p->last_day();
  }
  if (!first) return DaySeries{};
  const std::size_t n = static_cast<std::size_t>((*last - *first).count()) + 1;
  std::vector<double> total(n, 0.0);
  std::vector<std::size_t> count(n, 0);
  for (const DaySeries* p : parts) {
    if (p->empty()) continue;
    const std::size_t off = static_cast<std::size_t>((p->first_day() - *first).count());
    for (std::size_t i = 0; i < p->size(); ++i) {
      const double x = (*p)[i];
      if (is_missing(x)) continue;
      total[off + i] += x;
      ++count[off + i];
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    if (count[i] < min_count) total[i] = MISSING;
  return DaySeries{*first, std::move(total)};
}

}  // namespace app::series
