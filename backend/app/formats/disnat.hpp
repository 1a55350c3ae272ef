#pragma once
// Disnat operations export: a comma-separated file with French column names (found by their
// folded form, so accents, capitals and spacing do not matter), one row per account operation.
// Purchases and sales are trades, distributions on a security dividends, and every other
// operation a cash record told apart by French type and description words.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::disnat {

// Whether a comma-separated header names "date de transaction", "type de transaction" and
// "devise du compte" once folded.
bool detect_disnat(std::string_view header_line);

// The records of an export, by date; std::invalid_argument when rows were present but none read.
std::vector<Transaction> parse_disnat(std::string_view text, std::string_view label = "disnat");

// Comparison form: compatibility decomposition, accents dropped, case folded, white space runs
// made one space and trimmed.
std::string fold(std::optional<std::string_view> text);

// The cell trimmed and unquoted; a lone "-" is empty.
std::string clean_cell(std::optional<std::string_view> cell);

// A number with a decimal comma or point; spaces (ordinary, no-break, narrow no-break) group.
// Words for infinity or not-a-number and values beyond the double range give nothing.
std::optional<double> ca_float(std::optional<std::string_view> cell);

// The first ten characters as "%Y-%m-%d", "%d/%m/%Y" or "%Y/%m/%d".
std::optional<parsers::Date> ca_date(std::optional<std::string_view> cell);

// Upper-cased code; "CAN" is "CAD" and "USA" is "USD"; nothing when blank.
std::optional<std::string> currency(std::optional<std::string_view> cell);

// Upper-cased symbol without a trailing "-C".
std::string symbol_key(std::string_view symbol);

void register_formats(Registry& into);

}  // namespace app::formats::disnat
