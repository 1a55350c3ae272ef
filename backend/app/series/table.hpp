#pragma once
// The sparse dated table: sorted unique days with named numeric columns (a provider's history with
// close, unadjusted close, total-return close, split ratio, ...) and, when a source has one, a
// text per row (the corporate action noted on that day). Columns are stored one flat array each;
// a column may be entirely missing. Tables are values: every operation returns a new table.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/series/series.hpp"

namespace app::series {

class DatedTable {
 public:
  struct Column {
    std::string name;
    std::vector<double> values;
  };

  DatedTable() = default;
  // std::invalid_argument unless the days strictly ascend, every column (and the text column) has one
  // entry per day and the column names are distinct.
  DatedTable(std::vector<Day> days, std::vector<Column> columns,
             std::optional<std::vector<std::string>> text = std::nullopt);

  bool empty() const { return days_.empty(); }
  std::size_t size() const { return days_.size(); }
  std::span<const Day> days() const { return days_; }
  std::optional<std::size_t> position(Day d) const;

  const std::vector<std::string>& column_names() const { return names_; }
  bool has_column(std::string_view name) const;
  // std::out_of_range for a column the table does not have.
  std::span<const double> column(std::string_view name) const;
  SparseSeries series(std::string_view name) const;

  bool has_text() const { return text_.has_value(); }
  // Empty when the table has no text column.
  std::span<const std::string> text() const;

  // A copy with the column added, or replaced when the name exists.
  DatedTable with_column(std::string name, std::vector<double> values) const;
  // The rows at the given ascending positions.
  DatedTable rows(std::span<const std::size_t> positions) const;

 private:
  std::size_t index_of(std::string_view name) const;

  std::vector<Day> days_;
  std::vector<std::string> names_;
  std::vector<std::vector<double>> columns_;
  std::optional<std::vector<std::string>> text_;
};

using SharedTable = std::shared_ptr<const DatedTable>;
inline SharedTable publish(DatedTable t) { return std::make_shared<const DatedTable>(std::move(t)); }

// Inclusive date slice; an absent bound is open.
DatedTable slice(const DatedTable& t, std::optional<Day> from, std::optional<Day> to);
// Rows with a missing value in any of the named columns (all columns when none are named) dropped.
DatedTable dropna(const DatedTable& t, std::span<const std::string> subset = {});
// The rows of each table in turn; columns united in order of first appearance, missing where a table
// lacks one; a text column when any table has one (empty text on rows of tables without it). The
// tables must follow one another in time: std::invalid_argument when a row does not come after
// every earlier one.
DatedTable concat(std::span<const DatedTable* const> tables);

}  // namespace app::series
