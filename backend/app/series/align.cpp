#include "app/series/align.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/series/ops.hpp"

namespace app::series {

using std::chrono::days;

namespace {

std::size_t span_days(Day first, Day last) { return static_cast<std::size_t>((last - first).count()) + 1; }

bool finite(double x) { return std::isfinite(x); }

SparseSeries from_rows(std::vector<Day> d, std::vector<double> v) { return SparseSeries{std::move(d), std::move(v)}; }

}  // namespace

DaySeries reindex(const DaySeries& s, Day first, Day last) {
  if (last < first) return DaySeries{first, {}};
  std::vector<double> out(span_days(first, last), MISSING);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = s.at(first + days{static_cast<long>(i)});
  return DaySeries{first, std::move(out)};
}

DaySeries reindex(const SparseSeries& s, Day first, Day last) {
  if (last < first) return DaySeries{first, {}};
  std::vector<double> out(span_days(first, last), MISSING);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const Day d = s.day_at(i);
    if (d >= first && d <= last) out[static_cast<std::size_t>((d - first).count())] = s[i];
  }
  return DaySeries{first, std::move(out)};
}

SparseSeries reindex(const SparseSeries& s, std::span<const Day> target) {
  std::vector<double> out(target.size(), MISSING);
  for (std::size_t i = 0; i < target.size(); ++i) out[i] = s.at(target[i]);
  return from_rows(std::vector<Day>(target.begin(), target.end()), std::move(out));
}

SparseSeries to_sparse(const DaySeries& s) {
  std::vector<Day> d(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) d[i] = s.day_at(i);
  return from_rows(std::move(d), std::vector<double>(s.values().begin(), s.values().end()));
}

DaySeries to_dense(const SparseSeries& s) {
  if (s.empty()) return DaySeries{};
  return reindex(s, s.day_at(0), s.day_at(s.size() - 1));
}

DaySeries slice(const DaySeries& s, std::optional<Day> from, std::optional<Day> to) {
  if (s.empty()) return s;
  const Day first = from ? std::max(*from, s.first_day()) : s.first_day();
  const Day last = to ? std::min(*to, s.last_day()) : s.last_day();
  if (last < first) return DaySeries{first, {}};
  const auto b = s.values().begin() + (first - s.first_day()).count();
  return DaySeries{first, std::vector<double>(b, b + static_cast<long>(span_days(first, last)))};
}

SparseSeries slice(const SparseSeries& s, std::optional<Day> from, std::optional<Day> to) {
  const auto d = s.days();
  const auto b = from ? std::lower_bound(d.begin(), d.end(), *from) : d.begin();
  auto e = to ? std::upper_bound(d.begin(), d.end(), *to) : d.end();
  if (e < b) e = b;
  const auto i = b - d.begin(), j = e - d.begin();
  return from_rows(std::vector<Day>(b, e), std::vector<double>(s.values().begin() + i, s.values().begin() + j));
}

namespace {

template <class S>
SparseSeries dropna_rows(const S& s) {
  std::vector<Day> d;
  std::vector<double> v;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_missing(s[i])) continue;
    d.push_back(s.day_at(i));
    v.push_back(s[i]);
  }
  return from_rows(std::move(d), std::move(v));
}

}  // namespace

SparseSeries dropna(const DaySeries& s) { return dropna_rows(s); }
SparseSeries dropna(const SparseSeries& s) { return dropna_rows(s); }

std::vector<double> align_ffill_bfill(const SparseSeries& source, std::span<const Day> target) {
  if (std::adjacent_find(target.begin(), target.end(), std::greater_equal<>{}) != target.end())
    throw std::invalid_argument("target days must strictly ascend");
  // Forward fill over the union, read on the target days: the latest known source value on or
  // before each target day.
  std::vector<double> out(target.size(), MISSING);
  double carried = MISSING;
  std::size_t i = 0;
  for (std::size_t t = 0; t < target.size(); ++t) {
    for (; i < source.size() && source.day_at(i) <= target[t]; ++i)
      if (!is_missing(source[i])) carried = source[i];
    out[t] = carried;
  }
  return kernels::bfill(out);
}

DaySeries align_to(const SparseSeries& source, const DaySeries& target) {
  std::vector<Day> d(target.size());
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = target.day_at(i);
  return target.with_values(align_ffill_bfill(source, d));
}

SparseSeries align_to(const SparseSeries& source, const SparseSeries& target) {
  return target.with_values(align_ffill_bfill(source, target.days()));
}

std::vector<Day> union_days(std::span<const SparseSeries* const> parts) {
  std::vector<Day> all, next;
  for (const SparseSeries* p : parts) {
    next.clear();
    next.reserve(all.size() + p->size());
    std::set_union(all.begin(), all.end(), p->days().begin(), p->days().end(), std::back_inserter(next));
    all.swap(next);
  }
  return all;
}

std::vector<SparseSeries> align_union(std::span<const SparseSeries* const> parts) {
  std::vector<SparseSeries> out;
  if (parts.empty()) return out;
  const std::vector<Day> all = union_days(parts);
  const SparseSeries index{all, std::vector<double>(all.size(), MISSING)};
  out.reserve(parts.size());
  for (const SparseSeries* p : parts) out.push_back(index.with_values(align_ffill_bfill(*p, all)));
  return out;
}

namespace {

template <class S>
std::optional<double> last_finite_before(const S& s, std::size_t end) {
  for (std::size_t i = end; i-- > 0;)
    if (finite(s[i])) return s[i];
  return std::nullopt;
}

}  // namespace

std::optional<double> last_finite(const SparseSeries& s, std::optional<Day> upto) {
  const auto d = s.days();
  const std::size_t end = upto ? static_cast<std::size_t>(std::upper_bound(d.begin(), d.end(), *upto) - d.begin()) : s.size();
  return last_finite_before(s, end);
}

std::optional<double> last_finite(const DaySeries& s, std::optional<Day> upto) {
  if (s.empty()) return std::nullopt;
  std::size_t end = s.size();
  if (upto) {
    if (*upto < s.first_day()) return std::nullopt;
    end = std::min(end, static_cast<std::size_t>((*upto - s.first_day()).count()) + 1);
  }
  return last_finite_before(s, end);
}

std::optional<double> asof(const SparseSeries& s, Day when, int max_days) {
  const auto d = s.days();
  const Day from = when - days{max_days};
  for (std::size_t i = static_cast<std::size_t>(std::upper_bound(d.begin(), d.end(), when) - d.begin()); i-- > 0;) {
    if (d[i] < from) break;
    if (finite(s[i])) return s[i];
  }
  return last_finite(s);
}

std::vector<Run> runs(const Mask& m) {
  std::vector<Run> out;
  for (std::size_t i = 0; i < m.size();) {
    if (!m[i]) {
      ++i;
      continue;
    }
    const std::size_t b = i;
    while (i < m.size() && m[i]) ++i;
    out.push_back({b, i - b});
  }
  return out;
}

namespace {

template <class S>
SparseSeries select_rows(const S& s, const Mask& m) {
  if (m.size() != s.size()) throw std::invalid_argument("mask and series differ in length");
  std::vector<Day> d;
  std::vector<double> v;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!m[i]) continue;
    d.push_back(s.day_at(i));
    v.push_back(s[i]);
  }
  return from_rows(std::move(d), std::move(v));
}

long month_number(Day d) {
  const std::chrono::year_month_day ymd{d};
  return static_cast<long>(static_cast<int>(ymd.year())) * 12 + static_cast<long>(static_cast<unsigned>(ymd.month())) - 1;
}

// Groups rows into consecutive bins and keeps each bin's last non-missing value.
template <class BinOf, class LabelOf>
SparseSeries bin_last(const SparseSeries& s, BinOf bin_of, LabelOf label_of) {
  if (s.empty()) return {};
  const long first = bin_of(s.day_at(0));
  const std::size_t n = static_cast<std::size_t>(bin_of(s.day_at(s.size() - 1)) - first) + 1;
  std::vector<double> v(n, MISSING);
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!is_missing(s[i])) v[static_cast<std::size_t>(bin_of(s.day_at(i)) - first)] = s[i];
  std::vector<Day> d(n);
  for (std::size_t k = 0; k < n; ++k) d[k] = label_of(first + static_cast<long>(k));
  return from_rows(std::move(d), std::move(v));
}

}  // namespace

SparseSeries select(const DaySeries& s, const Mask& m) { return select_rows(s, m); }
SparseSeries select(const SparseSeries& s, const Mask& m) { return select_rows(s, m); }

SparseSeries weekly_friday_last(const SparseSeries& s) {
  return bin_last(
      // Fridays are the days 7k + 1 since 1970-01-01 (itself a Thursday); k numbers the weeks.
      s, [](Day d) { return (week_ending_friday(d).time_since_epoch().count() - 1) / 7; },
      [](long k) { return Day{days{k * 7 + 1}}; });
}

SparseSeries weekly_friday_last(const DaySeries& s) { return weekly_friday_last(to_sparse(s)); }

SparseSeries month_end_last(const SparseSeries& s) {
  return bin_last(s, month_number, [](long k) {
    const long y = k >= 0 ? k / 12 : (k - 11) / 12;
    const unsigned m = static_cast<unsigned>(k - y * 12) + 1;
    return month_end(make_day(static_cast<int>(y), m, 1));
  });
}

SparseSeries month_end_last(const DaySeries& s) { return month_end_last(to_sparse(s)); }

std::vector<std::size_t> thin_positions(std::size_t n, std::size_t step, ThinFrom from, bool keep_last) {
  std::vector<std::size_t> out;
  if (n == 0) return out;
  step = std::max<std::size_t>(step, 1);
  if (from == ThinFrom::First) {
    for (std::size_t p = 0; p < n; p += step) out.push_back(p);
    if (keep_last && out.back() != n - 1) out.push_back(n - 1);
  } else {
    for (std::size_t p = n - 1;; p -= step) {
      out.push_back(p);
      if (p < step) break;
    }
    std::reverse(out.begin(), out.end());
  }
  return out;
}

namespace {

template <class S>
SparseSeries take_rows(const S& s, std::span<const std::size_t> positions) {
  std::vector<Day> d;
  std::vector<double> v;
  d.reserve(positions.size());
  v.reserve(positions.size());
  for (std::size_t p : positions) {
    if (p >= s.size()) throw std::out_of_range("position outside the series");
    d.push_back(s.day_at(p));
    v.push_back(s[p]);
  }
  return from_rows(std::move(d), std::move(v));
}

}  // namespace

SparseSeries take(const DaySeries& s, std::span<const std::size_t> positions) { return take_rows(s, positions); }
SparseSeries take(const SparseSeries& s, std::span<const std::size_t> positions) { return take_rows(s, positions); }

std::optional<Deviation> relative_deviation(const SparseSeries& value, const SparseSeries& reference,
                                            std::optional<std::size_t> last_n) {
  std::vector<std::pair<double, double>> shared;
  for (std::size_t i = 0, j = 0; i < value.size() && j < reference.size();) {
    if (value.day_at(i) < reference.day_at(j)) ++i;
    else if (reference.day_at(j) < value.day_at(i)) ++j;
    else {
      if (finite(value[i]) && finite(reference[j])) shared.emplace_back(value[i], reference[j]);
      ++i;
      ++j;
    }
  }
  const std::size_t skip = last_n && shared.size() > *last_n ? shared.size() - *last_n : 0;
  std::vector<double> dev;
  for (std::size_t k = skip; k < shared.size(); ++k) {
    const double x = std::abs(shared[k].first - shared[k].second) / std::abs(shared[k].second);
    if (finite(x)) dev.push_back(x);
  }
  if (dev.empty()) return std::nullopt;
  Deviation out;
  out.n = dev.size();
  out.max = *std::max_element(dev.begin(), dev.end());
  const std::size_t mid = dev.size() / 2;
  std::nth_element(dev.begin(), dev.begin() + static_cast<long>(mid), dev.end());
  out.median = dev[mid];
  if (dev.size() % 2 == 0) out.median = (out.median + *std::max_element(dev.begin(), dev.begin() + static_cast<long>(mid))) / 2.0;
  return out;
}

}  // namespace app::series
