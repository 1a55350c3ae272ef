#include "app/series/table.hpp"

#include <algorithm>
#include <stdexcept>

namespace app::series {

DatedTable::DatedTable(std::vector<Day> days, std::vector<Column> columns, std::optional<std::vector<std::string>> text)
    : days_(std::move(days)), text_(std::move(text)) {
  if (std::adjacent_find(days_.begin(), days_.end(), std::greater_equal<>{}) != days_.end())
    throw std::invalid_argument("days must strictly ascend");
  if (text_ && text_->size() != days_.size()) throw std::invalid_argument("text column length differs from the days");
  for (auto& c : columns) {
    if (c.values.size() != days_.size()) throw std::invalid_argument("column " + c.name + " length differs from the days");
    if (has_column(c.name)) throw std::invalid_argument("column " + c.name + " given twice");
    names_.push_back(std::move(c.name));
    columns_.push_back(std::move(c.values));
  }
}

std::optional<std::size_t> DatedTable::position(Day d) const {
  auto it = std::lower_bound(days_.begin(), days_.end(), d);
  if (it == days_.end() || *it != d) return std::nullopt;
  return static_cast<std::size_t>(it - days_.begin());
}

bool DatedTable::has_column(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::size_t DatedTable::index_of(std::string_view name) const {
  auto it = std::find(names_.begin(), names_.end(), name);
  if (it == names_.end()) throw std::out_of_range("no column " + std::string(name));
  return static_cast<std::size_t>(it - names_.begin());
}

std::span<const double> DatedTable::column(std::string_view name) const { return columns_[index_of(name)]; }

SparseSeries DatedTable::series(std::string_view name) const { return SparseSeries{days_, columns_[index_of(name)]}; }

std::span<const std::string> DatedTable::text() const {
  return text_ ? std::span<const std::string>(*text_) : std::span<const std::string>();
}

DatedTable DatedTable::with_column(std::string name, std::vector<double> values) const {
  if (values.size() != days_.size()) throw std::invalid_argument("column " + name + " length differs from the days");
  DatedTable out = *this;
  auto it = std::find(out.names_.begin(), out.names_.end(), name);
  if (it != out.names_.end()) {
    out.columns_[static_cast<std::size_t>(it - out.names_.begin())] = std::move(values);
  } else {
    out.names_.push_back(std::move(name));
    out.columns_.push_back(std::move(values));
  }
  return out;
}

DatedTable DatedTable::rows(std::span<const std::size_t> positions) const {
  DatedTable out;
  out.names_ = names_;
  out.columns_.resize(columns_.size());
  if (text_) out.text_.emplace();
  std::optional<std::size_t> prev;
  for (std::size_t p : positions) {
    if (p >= days_.size()) throw std::out_of_range("row outside the table");
    if (prev && p <= *prev) throw std::invalid_argument("row positions must strictly ascend");
    prev = p;
    out.days_.push_back(days_[p]);
    for (std::size_t c = 0; c < columns_.size(); ++c) out.columns_[c].push_back(columns_[c][p]);
    if (text_) out.text_->push_back((*text_)[p]);
  }
  return out;
}

DatedTable slice(const DatedTable& t, std::optional<Day> from, std::optional<Day> to) {
  const auto d = t.days();
  const auto b = static_cast<std::size_t>((from ? std::lower_bound(d.begin(), d.end(), *from) : d.begin()) - d.begin());
  const auto e = static_cast<std::size_t>((to ? std::upper_bound(d.begin(), d.end(), *to) : d.end()) - d.begin());
  std::vector<std::size_t> positions;
  for (std::size_t i = b; i < e; ++i) positions.push_back(i);
  return t.rows(positions);
}

DatedTable dropna(const DatedTable& t, std::span<const std::string> subset) {
  std::vector<std::span<const double>> cols;
  if (subset.empty()) {
    for (const auto& n : t.column_names()) cols.push_back(t.column(n));
  } else {
    for (const auto& n : subset) cols.push_back(t.column(n));
  }
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (std::none_of(cols.begin(), cols.end(), [i](std::span<const double> c) { return is_missing(c[i]); }))
      keep.push_back(i);
  return t.rows(keep);
}

DatedTable concat(std::span<const DatedTable* const> tables) {
  std::vector<std::string> names;
  bool any_text = false;
  std::size_t total = 0;
  for (const DatedTable* t : tables) {
    for (const auto& n : t->column_names())
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    any_text = any_text || t->has_text();
    total += t->size();
  }
  std::vector<Day> days;
  days.reserve(total);
  std::vector<DatedTable::Column> cols(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) {
    cols[c].name = names[c];
    cols[c].values.reserve(total);
  }
  std::optional<std::vector<std::string>> text;
  if (any_text) text.emplace();
  for (const DatedTable* t : tables) {
    if (!t->empty() && !days.empty() && t->days().front() <= days.back())
      throw std::invalid_argument("tables overlap in time or come out of order");
    days.insert(days.end(), t->days().begin(), t->days().end());
    for (std::size_t c = 0; c < names.size(); ++c) {
      if (t->has_column(names[c])) {
        auto col = t->column(names[c]);
        cols[c].values.insert(cols[c].values.end(), col.begin(), col.end());
      } else {
        cols[c].values.insert(cols[c].values.end(), t->size(), MISSING);
      }
    }
    if (any_text) {
      if (t->has_text()) text->insert(text->end(), t->text().begin(), t->text().end());
      else text->insert(text->end(), t->size(), std::string());
    }
  }
  return DatedTable{std::move(days), std::move(cols), std::move(text)};
}

}  // namespace app::series
