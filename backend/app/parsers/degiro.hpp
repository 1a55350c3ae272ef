#pragma once
// DEGIRO exports, in their three forms: the account statement (every cash movement, an executed
// order only as free text in its description, "Koop 10 @ 12,34 EUR", in the account's language),
// the transactions blotter (one row per executed trade, fixed columns), and the multi-file account
// envelope that keeps both files of one account in one stored source. parse_degiro is the single
// entry: it hands an envelope to the envelope reader installed at start-up and tells the two CSV
// files apart by the shape of their header row.
//
// Statements re-saved by a spreadsheet lose the quotes around comma decimals, so a row can come
// out wider than its twelve columns; such rows are rebuilt around their currency cells. Lines
// that go on over following undated rows are joined back together.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/compat/csv.hpp"
#include "app/parsers/transaction.hpp"

namespace app::parsers {

// --- Entry ---------------------------------------------------------------------------------------

// The first line of a multi-file account envelope.
inline constexpr std::string_view DEGIRO_ENVELOPE_MARKER = "#qv-degiro/1";

// Reads a whole envelope (its marker line included) into the account's records.
using DegiroEnvelopeReader = std::function<std::vector<Transaction>(std::string_view content, std::string_view label)>;

// Installs the envelope reader (an empty function removes it). Call before any reader runs; it is
// read without a lock.
void set_degiro_envelope_reader(DegiroEnvelopeReader reader);

// The records of a DEGIRO source: an envelope goes to the installed envelope reader (none
// installed: std::invalid_argument), an account statement to the statement reader, any other
// file to the blotter reader. Their results and errors pass through unchanged.
std::vector<Transaction> parse_degiro(std::string_view text, std::string_view label = "degiro");

// parse_degiro behind the common reader signature (the format takes no options).
std::vector<Transaction> read_degiro(std::string_view text, std::string_view label, const ParserOptions& options);

// Whether a header row is an account statement's: twelve cells, the ISIN in cell 4, a named cell
// 5 and nameless cells 8 and 10 (cells cleaned of a byte-order mark, blanks and quotes). Only the
// word "ISIN" is compared, so the export's language plays no part.
bool degiro_statement_shape(const compat::csv::Row& header);

// --- Rows ----------------------------------------------------------------------------------------

// Yields the next data row; false at the end. Statement and blotter readers read by position.
using RowSource = std::function<bool(compat::csv::Row&)>;

// --- Order descriptions --------------------------------------------------------------------------

// An executed order read from a statement description. `start` is the byte offset of the verb;
// the texts are as written (the quantity may end in blanks or separators).
struct DegiroFill {
  std::size_t start = 0;
  std::string verb;
  std::string qty;
  std::string price;
  std::string ccy;
  friend bool operator==(const DegiroFill&, const DegiroFill&) = default;
};

// The first order head ("<verb> <quantity>") whose next "@" carries a price and a currency.
std::optional<DegiroFill> degiro_fill(std::string_view desc);

// The price (digits and separators) and the three-letter currency that begin at byte `at`, after
// any white space; nullopt when there is none.
std::optional<std::pair<std::string, std::string>> degiro_quote(std::string_view desc, std::size_t at);

// +1 for a purchase verb, -1 for a sale verb (lower-cased, any supported language); 0 otherwise.
double degiro_verb_sign(std::string_view lower_verb);

// --- Account statement ---------------------------------------------------------------------------

// Rows of twelve trimmed cells, one per dated statement line (continuation rows joined on, wide
// rows repaired), and the count of short rows that held something.
struct DegiroStatementRows {
  std::vector<compat::csv::Row> rows;
  long bad_rows = 0;
};
DegiroStatementRows degiro_statement_rows(const RowSource& next);

// A row wider than twelve cells rebuilt around its last two lone currency cells (mutation and
// balance), the split cells glued back with ","; unchanged when it cannot be.
compat::csv::Row degiro_repair(compat::csv::Row row);

// The records of a statement's data rows (header consumed), sorted by day. Throws
// std::invalid_argument when dated rows exist but none could be read.
std::vector<Transaction> degiro_statement(const RowSource& next, std::string_view label);

// --- Transactions blotter ------------------------------------------------------------------------

// Trade records of a blotter's data rows (header consumed), each with its order id ("" for none),
// sorted by day (file order within a day).
std::vector<std::pair<Transaction, std::string>> degiro_blotter_pairs(const RowSource& next, std::string_view label);
std::vector<Transaction> degiro_blotter(const RowSource& next, std::string_view label);

// degiro_blotter_pairs of a whole blotter file's text (its first row is the header).
std::vector<std::pair<Transaction, std::string>> degiro_blotter_orders(std::string_view text, std::string_view label);

}  // namespace app::parsers
