#include "app/parsers/common.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <stdexcept>

#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"

#include <unicode/uchar.h>

namespace app::parsers {

namespace {

thread_local LongRowCount* t_long_rows = nullptr;

CoinResolver& resolver() {
  static CoinResolver r;
  return r;
}

bool is_ascii(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool is_field_limit(const compat::csv::Error& e) noexcept {
  return std::string_view(e.what()).find("field larger than field limit") != std::string_view::npos;
}

}  // namespace

bool too_long(std::string_view cell) noexcept {
  // A cell of at most CELL_MAX bytes cannot hold more characters than that.
  return cell.size() > CELL_MAX && compat::text::length(cell) > CELL_MAX;
}

bool too_long(const compat::csv::Row& cells) noexcept {
  for (const auto& c : cells)
    if (too_long(c)) return true;
  return false;
}

bool too_long(const compat::csv::KeyedRow& row) noexcept {
  // values() is aligned with the header's names; an empty one means there is no header to test.
  if (!row.values().empty())
    for (const auto& k : row.keys())
      if (too_long(k)) return true;
  for (const auto& v : row.values())
    if (v && too_long(*v)) return true;
  if (const auto& rest = row.rest()) return too_long(*rest);
  return false;
}

std::string_view open_source(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!compat::text::is_valid_utf8(text)) throw std::invalid_argument("the statement is not UTF-8 text");
  return text;
}

std::string read_source_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  return text;
}

LongRowCount::LongRowCount() : prev_(t_long_rows) { t_long_rows = this; }
LongRowCount::~LongRowCount() { t_long_rows = prev_; }

void skip_long_row(std::size_t n) {
  if (t_long_rows != nullptr) t_long_rows->n_ += n;
}

std::size_t long_rows_so_far() noexcept { return t_long_rows != nullptr ? t_long_rows->value() : 0; }

std::vector<Transaction> claimed(std::vector<Transaction> records, std::string_view export_name) {
  if (records.empty() && long_rows_so_far() == 0)
    throw ImportRefused("this " + std::string(export_name) +
                        " export holds no row that can be imported; export the full history again");
  return records;
}

bool next_capped(compat::csv::DictReader& reader, compat::csv::KeyedRow& row) {
  for (;;) {
    try {
      if (!reader.next(row)) return false;
    } catch (const compat::csv::Error& e) {
      if (!is_field_limit(e)) throw;
      skip_long_row();
      continue;
    }
    if (!too_long(row)) return true;
    skip_long_row();
  }
}

bool next_capped(compat::csv::Reader& reader, compat::csv::Row& row) {
  for (;;) {
    try {
      if (!reader.next(row)) return false;
    } catch (const compat::csv::Error& e) {
      if (!is_field_limit(e)) throw;
      skip_long_row();
      continue;
    }
    if (!too_long(row)) return true;
    skip_long_row();
  }
}

void set_coin_resolver(CoinResolver r) { resolver() = std::move(r); }

std::string xc_key(std::string_view code, Date when, std::string_view venue) {
  std::string c = strip_upper(code);
  if (auto dot = c.find('.'); dot != std::string::npos) c.resize(dot);
  if (c.empty()) return {};
  if (const auto& r = resolver()) c = r(c, when, venue);
  if (c.empty()) return {};
  return "XC:" + c;
}

std::pair<Date, Date> readable_days() {
  using namespace std::chrono;
  static const Date earliest = *compat::dates::parse_iso_date(EARLIEST_READER_DAY);
  const year_month_day today{floor<days>(system_clock::now())};
  // Sys_days of 29 February in a common year is 1 March.
  return {earliest, Date{sys_days{today + years{1}}}};
}

bool readable_day(Date day) {
  const auto [first, last] = readable_days();
  return day.ok() && day >= first && day <= last;
}

std::optional<Date> day_of_prefix(std::string_view text) {
  const auto head = compat::text::prefix(text, 10);
  // The common "YYYY-MM-DD" needs no layout matching.
  if (head.size() == 10 && head[4] == '-' && head[7] == '-') {
    auto digit = [&](std::size_t i) { return head[i] >= '0' && head[i] <= '9'; };
    if (digit(0) && digit(1) && digit(2) && digit(3) && digit(5) && digit(6) && digit(8) && digit(9)) {
      const int y = (head[0] - '0') * 1000 + (head[1] - '0') * 100 + (head[2] - '0') * 10 + (head[3] - '0');
      const unsigned m = static_cast<unsigned>((head[5] - '0') * 10 + (head[6] - '0'));
      const unsigned d = static_cast<unsigned>((head[8] - '0') * 10 + (head[9] - '0'));
      const Date day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
      if (y >= 1 && day.ok()) return day;
      return std::nullopt;
    }
  }
  auto dt = compat::dates::strptime(head, "%Y-%m-%d");
  if (!dt) return std::nullopt;
  return dt->date();
}

std::optional<Date> day_of_stamp(std::string_view text) {
  if (auto day = day_of_prefix(text)) return day;
  // Newer exports write "YY-MM-DD"; read it as strptime's %y does (69-99: 1900s, 00-68: 2000s).
  if (text.size() < 8 || text[2] != '-' || text[5] != '-') return std::nullopt;
  if (text.size() > 8 && text[8] >= '0' && text[8] <= '9') return std::nullopt;
  auto dt = compat::dates::strptime(text.substr(0, 8), "%y-%m-%d");
  if (!dt) return std::nullopt;
  return dt->date();
}

bool holds_data(const compat::csv::KeyedRow& row) {
  for (const auto& v : row.values())
    if (v && !compat::text::strip_view(*v).empty()) return true;
  if (const auto& rest = row.rest())
    for (const auto& v : *rest)
      if (!compat::text::strip_view(v).empty()) return true;
  return false;
}

std::string quoted_cell(std::string_view cell) {
  const auto s = compat::text::strip_view(cell);
  const auto head = compat::text::prefix(s, 40);
  return "\"" + std::string(head) + (head.size() < s.size() ? "\u2026\"" : "\"");
}

std::string strip_upper(std::string_view text) {
  const auto s = compat::text::strip_view(text);
  if (!is_ascii(s)) return compat::text::upper(s);
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<double> decimal_or_zero(std::string_view text) {
  if (compat::text::strip_view(text).empty()) return 0.0;
  return compat::numbers::parse_decimal(text);
}

void sort_by_date(std::vector<Transaction>& txs) {
  const auto earlier = [](const Transaction& a, const Transaction& b) { return a.date < b.date; };
  if (std::is_sorted(txs.begin(), txs.end(), earlier)) return;
  // Records are large; sort their positions and move each record once.
  std::vector<std::uint32_t> order(txs.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return txs[a].date < txs[b].date; });
  std::vector<Transaction> sorted;
  sorted.reserve(txs.size());
  for (auto i : order) sorted.push_back(std::move(txs[i]));
  txs = std::move(sorted);
}

std::string ascii_digits(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (char32_t c : compat::text::to_u32(text)) {
    if (c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c))));
    } else {
      compat::text::append_utf8(out, c);
    }
  }
  return out;
}

std::pair<std::string, std::optional<double>> minor_unit(std::optional<std::string_view> currency,
                                                         std::optional<double> price) {
  const auto code = compat::text::strip_view(currency.value_or(std::string_view{}));
  auto major = [&](const char* to) {
    return std::pair<std::string, std::optional<double>>{to, price ? std::optional(*price / 100.0) : std::nullopt};
  };
  // Upper-cased, pence are pounds; only this exact spelling still means pence.
  if (code == "GBp") return major("GBP");
  std::string upper = strip_upper(code);
  if (upper == "GBX") return major("GBP");
  if (upper == "ZAC") return major("ZAR");
  if (upper == "ILA") return major("ILS");
  return {std::move(upper), price};
}

std::string t212_ticker(std::string_view ticker) {
  static constexpr std::pair<char, std::string_view> EXCHANGE[] = {
      {'l', ".L"}, {'d', ".DE"}, {'a', ".AS"}, {'p', ".PA"}, {'b', ".BR"},
      {'m', ".MC"}, {'s', ".SW"}, {'i', ".MI"}, {'v', ".VI"}, {'h', ".HE"},
  };
  const auto stem = ticker.substr(0, std::min(ticker.find('_'), ticker.size()));
  if (compat::text::length(stem) <= 1) return std::string(stem);
  // The last code point: back over UTF-8 continuation bytes.
  std::size_t cut = stem.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  const auto last = compat::text::to_u32(stem.substr(cut));
  if (last.size() != 1 || !u_hasBinaryProperty(static_cast<UChar32>(last[0]), UCHAR_LOWERCASE))
    return std::string(stem);
  const auto rest = stem.substr(0, cut);
  if (compat::text::upper(rest) != rest) return std::string(stem);
  std::string out(rest);
  for (const auto& [letter, suffix] : EXCHANGE)
    if (static_cast<char32_t>(letter) == last[0]) out += suffix;
  return out;
}

}  // namespace app::parsers
