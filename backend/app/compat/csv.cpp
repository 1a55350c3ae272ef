#include "app/compat/csv.hpp"

#include <algorithm>

namespace app::compat::csv {
namespace {

// End of a physical line: the reader's input arrives line by line, so an error drops everything up
// to and including the line break that follows it.
constexpr int EOL = -2;

inline bool is_cont(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

std::size_t count_cps(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char b : s) n += !is_cont(b);
  return n;
}

}  // namespace

Reader::Reader(std::string_view text, Dialect dialect) : s_(text), d_(dialect) {}

void Reader::fail_at(std::size_t at, const std::string& message) {
  std::size_t i = at;
  while (i < s_.size() && s_[i] != '\r' && s_[i] != '\n') ++i;
  if (i < s_.size()) i += (s_[i] == '\r' && i + 1 < s_.size() && s_[i + 1] == '\n') ? 2 : 1;
  pos_ = i;
  state_ = State::StartRecord;
  throw Error(message);
}

void Reader::add(const char* p, std::size_t n, std::size_t at, Row& row) {
  std::string& f = row[nfields_];
  if (!counting_) {
    // A cell's byte count bounds its code-point count, so counting starts only near the limit.
    if (f.size() + n <= d_.field_limit) {
      f.append(p, n);
      return;
    }
    counting_ = true;
    field_cp_ = count_cps(f);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (is_cont(static_cast<unsigned char>(p[i]))) continue;
    if (field_cp_ >= d_.field_limit) {
      fail_at(at + i, "field larger than field limit (" + std::to_string(d_.field_limit) + ")");
    }
    ++field_cp_;
  }
  f.append(p, n);
}

void Reader::save_field(Row& row) {
  ++nfields_;
  counting_ = false;
  if (row.size() <= nfields_) {
    row.emplace_back();
  } else {
    row[nfields_].clear();
  }
}

void Reader::process(int c, std::size_t at, Row& row) {
  const int delim = static_cast<unsigned char>(d_.delimiter);
  const int quote = static_cast<unsigned char>(d_.quotechar);
  const bool line_end = c == '\n' || c == '\r' || c == EOL;
  char ch = static_cast<char>(c);
  switch (state_) {
    case State::StartRecord:
      if (c == EOL) return;
      if (c == '\n' || c == '\r') {
        state_ = State::EatCrnl;
        return;
      }
      state_ = State::StartField;
      [[fallthrough]];
    case State::StartField:
      if (line_end) {
        save_field(row);
        state_ = c == EOL ? State::StartRecord : State::EatCrnl;
      } else if (c == quote) {
        state_ = State::InQuotedField;
      } else if (c == ' ' && d_.skipinitialspace) {
      } else if (c == delim) {
        save_field(row);
      } else {
        add(&ch, 1, at, row);
        state_ = State::InField;
      }
      return;
    case State::InField:
      if (line_end) {
        save_field(row);
        state_ = c == EOL ? State::StartRecord : State::EatCrnl;
      } else if (c == delim) {
        save_field(row);
        state_ = State::StartField;
      } else {
        add(&ch, 1, at, row);
      }
      return;
    case State::InQuotedField:
      if (c == EOL) {
      } else if (c == quote) {
        state_ = State::QuoteInQuotedField;
      } else {
        add(&ch, 1, at, row);
      }
      return;
    case State::QuoteInQuotedField:
      if (c == quote) {
        add(&ch, 1, at, row);
        state_ = State::InQuotedField;
      } else if (c == delim) {
        save_field(row);
        state_ = State::StartField;
      } else if (line_end) {
        save_field(row);
        state_ = c == EOL ? State::StartRecord : State::EatCrnl;
      } else if (!d_.strict) {
        add(&ch, 1, at, row);
        state_ = State::InField;
      } else {
        fail_at(at, std::string("'") + d_.delimiter + "' expected after '" + d_.quotechar + "'");
      }
      return;
    case State::EatCrnl:
      if (c == '\n' || c == '\r') {
      } else if (c == EOL) {
        state_ = State::StartRecord;
      } else {
        fail_at(at, "new-line character seen in unquoted field - do you need to open the file with "
                    "newline=''?");
      }
      return;
  }
}

bool Reader::next(Row& row) {
  const std::size_t n = s_.size();
  nfields_ = 0;
  counting_ = false;
  state_ = State::StartRecord;
  if (pos_ >= n) {
    row.clear();
    return false;
  }
  if (row.empty()) {
    row.emplace_back();
  } else {
    row[0].clear();
  }
  const char delim = d_.delimiter, quote = d_.quotechar;
  const char* s = s_.data();
  while (true) {
    ++line_num_;
    while (pos_ < n) {
      // Plain runs inside a cell are copied in one piece; only the characters that can change the
      // state go through process().
      if (state_ == State::InField) {
        std::size_t q = pos_;
        while (q < n && s[q] != delim && s[q] != '\r' && s[q] != '\n') ++q;
        if (q > pos_) add(s + pos_, q - pos_, pos_, row);
        pos_ = q;
        if (pos_ >= n) break;
      } else if (state_ == State::InQuotedField) {
        std::size_t q = pos_;
        while (q < n && s[q] != quote && s[q] != '\r' && s[q] != '\n') ++q;
        if (q > pos_) add(s + pos_, q - pos_, pos_, row);
        pos_ = q;
        if (pos_ >= n) break;
      }
      const char c = s[pos_];
      const std::size_t at = pos_++;
      process(static_cast<unsigned char>(c), at, row);
      if (c == '\n' || (c == '\r' && (pos_ >= n || s[pos_] != '\n'))) break;
    }
    process(EOL, pos_, row);
    if (state_ == State::StartRecord) break;
    if (pos_ >= n) {
      // End of input inside a quoted cell ends the cell and the row.
      if (!row[nfields_].empty() || state_ == State::InQuotedField) {
        if (d_.strict) {
          state_ = State::StartRecord;
          throw Error("unexpected end of data");
        }
        save_field(row);
        break;
      }
      row.clear();
      state_ = State::StartRecord;
      return false;
    }
  }
  row.resize(nfields_);
  return true;
}

std::optional<Row> Reader::next() {
  Row row;
  if (!next(row)) return std::nullopt;
  return row;
}

std::vector<Row> read_all(std::string_view text, const Dialect& dialect) {
  Reader reader(text, dialect);
  std::vector<Row> rows;
  Row row;
  while (reader.next(row)) rows.push_back(std::move(row));
  return rows;
}

// --- Keyed rows --------------------------------------------------------------------------------

bool KeyedRow::contains(std::string_view name) const { return find(name) != nullptr; }

const std::optional<std::string>* KeyedRow::find(std::string_view name) const {
  if (!header_) return nullptr;
  const auto it = header_->index.find(name);
  return it == header_->index.end() ? nullptr : &values_[it->second];
}

std::string_view KeyedRow::get(std::string_view name, std::string_view fallback) const {
  const auto* v = find(name);
  return v && *v ? std::string_view(**v) : fallback;
}

DictReader::DictReader(std::string_view text, Dialect dialect) : reader_(text, dialect) {}

DictReader::DictReader(std::string_view text, std::vector<std::string> fieldnames, Dialect dialect)
    : reader_(text, dialect) {
  header_read_ = true;
  set_header(std::move(fieldnames));
}

void DictReader::set_header(std::vector<std::string> names) {
  auto h = std::make_shared<Header>();
  h->fieldnames = names;
  h->key_of_column.reserve(names.size());
  for (auto& name : names) {
    auto [it, fresh] = h->index.try_emplace(name, h->keys.size());
    if (fresh) h->keys.push_back(name);
    h->key_of_column.push_back(it->second);
  }
  fieldnames_ = std::move(names);
  header_ = std::move(h);
}

const std::optional<std::vector<std::string>>& DictReader::fieldnames() {
  if (!header_read_) {
    // A failing header line leaves the header unread, so the next attempt takes the next line.
    Row names;
    if (reader_.next(names)) set_header(std::move(names));
    header_read_ = true;
  }
  return fieldnames_;
}

bool DictReader::next(KeyedRow& row) {
  if (!header_read_) fieldnames();
  Row& cells = scratch_;
  do {
    if (!reader_.next(cells)) return false;
  } while (cells.empty());
  if (!fieldnames()) throw Error("CSV input has no header line");
  const Header& h = *header_;
  const std::size_t lf = h.fieldnames.size(), lr = cells.size();
  row.header_ = header_;
  row.values_.assign(h.keys.size(), std::nullopt);
  for (std::size_t i = 0; i < std::min(lf, lr); ++i) row.values_[h.key_of_column[i]] = std::move(cells[i]);
  // A short row: every later column is null, even one whose name an earlier cell already filled.
  for (std::size_t i = lr; i < lf; ++i) row.values_[h.key_of_column[i]] = std::nullopt;
  if (lr > lf) {
    row.rest_.emplace(std::make_move_iterator(cells.begin() + static_cast<std::ptrdiff_t>(lf)),
                      std::make_move_iterator(cells.end()));
  } else {
    row.rest_.reset();
  }
  return true;
}

std::optional<KeyedRow> DictReader::next() {
  KeyedRow row;
  if (!next(row)) return std::nullopt;
  return row;
}

// --- Header line helpers -----------------------------------------------------------------------

std::string_view first_line(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
  if (i < text.size()) i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
  return text.substr(0, i);
}

char header_delimiter(std::string_view line, bool semicolon_on_tie) noexcept {
  const auto semis = std::count(line.begin(), line.end(), ';');
  const auto commas = std::count(line.begin(), line.end(), ',');
  return (semis > commas || (semicolon_on_tie && semis == commas)) ? ';' : ',';
}

char sniff_delimiter(std::string_view line, std::string_view candidates) noexcept {
  if (candidates.empty()) return ',';
  char best = candidates.front();
  std::ptrdiff_t best_n = -1;
  for (char c : candidates) {
    const auto k = std::count(line.begin(), line.end(), c);
    if (k > best_n) {
      best = c;
      best_n = k;
    }
  }
  return best;
}

}  // namespace app::compat::csv
