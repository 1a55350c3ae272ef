#include "app/market/frame.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/market/foundation.hpp"

namespace app::market {

namespace {
Frame make_empty(std::initializer_list<const char*> names) {
  std::vector<series::DatedTable::Column> cols;
  for (const char* n : names) cols.push_back({n, {}});
  return series::publish(series::DatedTable({}, std::move(cols)));
}
}  // namespace

Frame empty_history_frame() { return make_empty({COL_CLOSE, COL_CLOSE_UNADJ, COL_CLOSE_TR, COL_SPLIT}); }

Frame empty_provider_frame() { return make_empty({COL_CLOSE, COL_CLOSE_UNADJ, COL_SPLIT}); }

std::optional<std::string> history_suspect(const series::DatedTable* df) {
  if (!df || df->empty() || !df->has_column(COL_CLOSE)) return std::nullopt;
  auto close_all = df->column(COL_CLOSE);
  // The closes that are present, with their positions in the frame.
  std::vector<std::size_t> pos;
  pos.reserve(close_all.size());
  for (std::size_t i = 0; i < close_all.size(); ++i)
    if (!std::isnan(close_all[i])) pos.push_back(i);
  if (pos.empty()) return std::nullopt;
  for (std::size_t i : pos)
    if (close_all[i] <= 0) return "non_positive_close";
  if (!df->has_column(COL_SPLIT)) return std::nullopt;
  auto split = df->column(COL_SPLIT);
  std::vector<std::size_t> split_rows;
  for (std::size_t i = 0; i < split.size(); ++i)
    if (!std::isnan(split[i]) && split[i] > 0) split_rows.push_back(i);
  // Closes before / from a frame row, found through the ascending positions of present closes.
  auto first_at_or_after = [&](std::size_t row) {
    return std::lower_bound(pos.begin(), pos.end(), row) - pos.begin();
  };
  for (std::size_t k = 0; k < split_rows.size(); ++k) {
    const std::size_t row = split_rows[k];
    const double ratio = split[row];
    if (!std::isfinite(ratio) || ratio <= 0 || ratio == 1.0) continue;
    const std::size_t lo = k > 0 ? first_at_or_after(split_rows[k - 1]) : 0;
    const std::size_t mid = first_at_or_after(row);
    const std::size_t hi = k + 1 < split_rows.size() ? first_at_or_after(split_rows[k + 1]) : pos.size();
    if (mid <= lo || hi <= mid) continue;  // no close before, or none after, within the segment
    const double jump = close_all[pos[mid - 1]] / close_all[pos[mid]];
    if (!(jump > 0) || !std::isfinite(jump)) continue;
    if (std::fabs(std::log(jump / ratio)) < _SUSPECT_SEAM_LOG_TOL) return "split_regime";
  }
  return std::nullopt;
}

}  // namespace app::market
