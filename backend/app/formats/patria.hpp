#pragma once
// Patria Finance export workbooks: one worksheet holding one titled table of a "Transakce" tab
// (executed orders, cash flow; the securities, currency-conversion and cash-transfer tabs are
// refused with advice), or the pivot of cash balances over time. The table is found by its title in
// column A and the header texts of the row below it; the export window stated above the title and
// everything the reader passed over reach the user on the earliest record.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/formats/base.hpp"
#include "app/formats/xlsx.hpp"

namespace app::formats::patria {

struct Patria : CsvFormat {
  Patria();
  // A workbook whose examined worksheet holds a known table (refused tabs included).
  bool detect_workbook(const xlsx::Book& book) const override;
};

void register_formats(Registry& into);

// The records of a workbook given as its bytes (opened with the bounded workbook reader).
std::vector<Transaction> parse_patria(std::string_view bytes, std::string_view label = "patria");
// The same for a workbook already opened.
std::vector<Transaction> parse_book(const xlsx::Book& book, std::string_view label = "patria");

// What one parse passed over or wants to tell the user.
struct Notes {
  long dates = 0;
  std::map<std::string, long> types;  // byte order of UTF-8 is code-point order
  std::vector<std::string> notes;
  std::vector<std::string> advice;
  nlohmann::ordered_json window = nlohmann::ordered_json::object();

  // One more under `name` trimmed, "(blank)" when empty.
  void type_(std::string_view name);
  // The non-empty parts: "dates", "types", "notes", "advice", "window".
  nlohmann::ordered_json as_dict() const;
};

// Cell readers; each answers nothing instead of failing.
// White-space runs collapsed to one space, ends trimmed, full case folding (diacritics kept).
std::string norm(std::string_view s);
// "dd.mm.yyyy", optionally followed by a time of day; a day that does not exist gives nothing.
std::optional<parsers::Date> as_date(std::string_view text);
// A typed cell value, or plain decimal text; truth values, blanks and non-finite values give nothing.
std::optional<double> as_float(const xlsx::CellValue* value);
// A number written the Czech way: spaces (also no-break, narrow, thin, figure) between digit
// groups and a decimal comma.
std::optional<double> cz_number(std::string_view text);

// The export window stated above the title row ("Splatnost: dd.mm.yyyy – dd.mm.yyyy"), or {}.
nlohmann::ordered_json window(const xlsx::Sheet& sheet, std::int64_t tab_row);
// The creation day from a "Vytvořeno dne: dd.mm.yyyy" row anywhere on the sheet.
std::optional<parsers::Date> created_on(const xlsx::Sheet& sheet);

}  // namespace app::formats::patria
