#pragma once
// Directa SIM movement exports: a comma- or semicolon-separated text whose movements table (an
// Italian header row, then one movement per row) may stand below an account banner ("Conto: ...")
// and further preamble rows. The format is recognised by the banner or by the header as the
// first line; the table is looked for among the first rows of the text. Purchases and sales
// become trades, dividends, coupons and their withholdings dividends, transfers, fees, stamp duty
// and interest cash records. Every name comparison goes through one folding (points to blanks,
// accents dropped, case folded, blanks collapsed), so the export's spelling of a column or type
// does not matter. Rows that cannot be read are left out and counted by reason in the skip record
// of the earliest record.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/compat/csv.hpp"
#include "app/formats/base.hpp"

namespace app::formats::directa {

struct Directa : CsvFormat {
  Directa();
  // The account banner (at least 8 cells, the first folding to "conto: <something>", the rest
  // blank) or a header holding "data operazione", "tipo operazione" and "importo euro".
  bool detect(std::string_view first_line) const override;
};

void register_formats(Registry& into);

// The canonical form of a name: "." to a blank, NFKD, combining marks dropped, full case folding,
// runs of white space made one blank and the ends trimmed.
std::string fold(std::string_view text);

// The movements table of a text read with `delim`: the folded header row (the first of the first
// 60 rows that holds both "data operazione" and "tipo operazione") and every row after it as read.
// Both empty when no header row stands among those rows. Rows with an over-long cell are left out
// (and counted) before the 60 are counted.
struct Table {
  std::vector<std::string> header;
  std::vector<compat::csv::Row> body;
};
Table table(std::string_view text, char delim);

// The records of an export, sorted by day (file order within a day). Throws std::invalid_argument
// with the owner's message when there is no movements table, or when movements were counted and
// none could be read.
std::vector<Transaction> parse_directa(std::string_view text, std::string_view label = "directa");

// A number cell in Italian or English style: with both "," and "." the later one is the decimal
// mark; a lone comma is decimal; a lone point is decimal ("1.000" reads 1.0). Exponents read;
// blanks inside, currency signs and non-finite values do not.
std::optional<double> it_float(std::string_view cell);

// A day written "%d-%m-%Y", "%Y-%m-%d", "%d/%m/%Y" or "%d.%m.%Y" (tried in this order), the whole
// cell; a time of day after it makes it unreadable.
std::optional<parsers::Date> it_date(std::string_view cell);

}  // namespace app::formats::directa
