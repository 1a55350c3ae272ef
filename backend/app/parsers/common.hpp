#pragma once
// Routines the statement readers share: taking a stored statement's text as a reader sees it
// (byte-order mark dropped, UTF-8 checked), the long-row rule applied while CSV rows are read,
// crypto instrument keys, day and number readings of statement cells, and the small reader
// interface through which the format registry finds and calls each reader.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/compat/csv.hpp"
#include "app/parsers/transaction.hpp"

namespace app::parsers {

// The statement text a reader parses: `text` without a leading UTF-8 byte-order mark.
// Throws std::invalid_argument when the bytes are not UTF-8, as decoding the stored file would.
// Line ends are left as they are: a CSV reader needs the breaks inside quoted cells.
std::string_view open_source(std::string_view text);

// The text of the statement file at `path`, for open_source: read whole, in binary (line ends
// unchanged). Throws std::system_error when the file cannot be opened or read.
std::string read_source_file(const std::filesystem::path& path);

// --- Long rows -----------------------------------------------------------------------------------

// Longest text cell (in characters) a statement row may have; no export writes longer ones.
inline constexpr std::size_t CELL_MAX = 4096;

// Adds `n` to the long-row count of the parse in progress on this thread; nothing when none.
void skip_long_row(std::size_t n = 1);

// Holds the long-row count for one parse on this thread, from construction to destruction (the
// format registry sets one around every reader call and reports the count with the records).
class LongRowCount {
 public:
  LongRowCount();
  ~LongRowCount();
  LongRowCount(const LongRowCount&) = delete;
  LongRowCount& operator=(const LongRowCount&) = delete;
  std::size_t value() const noexcept { return n_; }

 private:
  friend void skip_long_row(std::size_t);
  std::size_t n_ = 0;
  LongRowCount* prev_;
};

// Rows the parse in progress on this thread has left out as over-long so far; 0 when none counts.
std::size_t long_rows_so_far() noexcept;

// What a registered reader returns for a statement its format claimed: `records`, or, when there
// are none and no row was left out as over-long (the format then says so itself), a refusal
// (ImportRefused) naming the export, so a recognised file never imports as nothing.
std::vector<Transaction> claimed(std::vector<Transaction> records, std::string_view export_name);

// Whether a cell, or any cell of a row, is longer than CELL_MAX characters. A keyed row is tested
// on its header names first, then its cells, then the cells beyond the header.
bool too_long(std::string_view cell) noexcept;
bool too_long(const compat::csv::Row& cells) noexcept;
bool too_long(const compat::csv::KeyedRow& row) noexcept;

// The next row of `reader` that is not too_long and that the CSV reader could read within its
// cell limit; every row left out is counted with skip_long_row. Any other CSV error propagates.
// False at the end.
bool next_capped(compat::csv::DictReader& reader, compat::csv::KeyedRow& row);
bool next_capped(compat::csv::Reader& reader, compat::csv::Row& row);

// --- Instrument keys -----------------------------------------------------------------------------

// Maps a coin code (already trimmed, upper-cased and cut at its first ".") to its canonical code
// on a day at a platform: platform codes, aliases ("XBT" -> "BTC") and the "#n" generations of
// reused tickers. The instrument resolution installs it at start-up.
using CoinResolver = std::function<std::string(std::string_view code, Date when, std::string_view venue)>;

// Installs the resolver (an empty function restores the default, which keeps the code as is).
// Call before any reader runs; it is read without a lock.
void set_coin_resolver(CoinResolver resolver);

// Instrument key of a crypto asset: "XC:" + canonical code, or "" when the code has none.
std::string xc_key(std::string_view code, Date when, std::string_view venue = {});

// --- Cell readings -------------------------------------------------------------------------------

// The day of the first ten characters of `text` read as "%Y-%m-%d" (nothing else after them).
std::optional<Date> day_of_prefix(std::string_view text);

// The earliest day a statement row may carry, and the latest is a year past today: a day outside
// them is a typing or export fault, never a real movement, and taken as the start of the daily
// calendar it would cost memory for every day back to year 1. Readers count such a day as an
// unreadable date.
inline constexpr std::string_view EARLIEST_READER_DAY = "1900-01-01";
std::pair<Date, Date> readable_days();  // the first and the last such day, as of now
bool readable_day(Date day);

// The day of an exchange's date-time cell: `day_of_prefix`, or else a two-digit year first
// ("25-11-11 13:06:16": "%y-%m-%d", then the end of the text or a non-digit).
std::optional<Date> day_of_stamp(std::string_view text);

// Whether a CSV row holds anything but blank cells.
bool holds_data(const compat::csv::KeyedRow& row);

// A cell quoted for a message to the user: trimmed, cut to 40 characters, in double quotes.
std::string quoted_cell(std::string_view cell);

// str.strip() then str.upper(), without ICU for ASCII text.
std::string strip_upper(std::string_view text);

// A statement number in plain decimal notation; blank text reads as 0. NaN, infinities and
// values beyond the double range are refused (nullopt), so they never become quantities.
std::optional<double> decimal_or_zero(std::string_view text);

// Stable sort by date: records of one day keep the order in which they were built.
void sort_by_date(std::vector<Transaction>& txs);

// `text` with every decimal digit of another script (Unicode category Nd) written as the ASCII
// digit of the same value. Patterns match such digits with \d, and what they matched is read by
// its value, as a number reader of the statement's own script would read it.
std::string ascii_digits(std::string_view text);

// --- Currencies and tickers ----------------------------------------------------------------------

// A quotation in a currency's minor unit turned into the major currency: "GBp" (that letter case
// only: "GBP" is pounds), "GBX", "ZAC" and "ILA" (any letter case) give the major code and the
// price divided by 100 (nullopt stays nullopt). Any other code comes back trimmed and upper-cased
// with the price unchanged; a missing code counts as "".
std::pair<std::string, std::optional<double>> minor_unit(std::optional<std::string_view> currency,
                                                         std::optional<double> price);

// A Trading 212 instrument ticker as a market symbol: the text before the first "_"; a stem whose
// last letter is a lower-case venue letter ("VUSAl" in "VUSAl_EQ") loses that letter and gains the
// venue's suffix (".L"); any other stem comes back unchanged. Never fails.
std::string t212_ticker(std::string_view ticker);

// --- Reader interface ------------------------------------------------------------------------------

// How the format registry calls a reader: the statement text as stored, the account label and the
// format's stored options.
using ParseFn = std::vector<Transaction> (*)(std::string_view text, std::string_view label,
                                             const ParserOptions& options);

}  // namespace app::parsers
