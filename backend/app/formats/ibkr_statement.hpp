#pragma once
// Interactive Brokers Activity Statements: one CSV file of many sections, each line naming its
// section and whether it is a header or a data line. The file is cut into blocks (one per header
// line), the instrument table resolves symbols to ISINs, the corporate actions are read first (they
// record identifier changes that later rows of the same symbol depend on), then trades, currency
// conversions, position transfers and the cash sections in file order. Rows that cannot be read are
// counted on the earliest record; a statement without any importable section is refused with the
// export to download instead.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::ibkr_statement {

struct IbkrStatement : CsvFormat {
  IbkrStatement();
  // The first line is exactly "Statement", "Header", "Field Name", "Field Value".
  bool detect(std::string_view first_line) const override;
};

void register_formats(Registry& into);

// The records of a statement, sorted by day (production order within a day). Throws ImportRefused
// for a statement without an importable section, std::invalid_argument when nothing was imported
// and some rows had unreadable dates.
std::vector<Transaction> parse_ibkr_statement(std::string_view text, std::string_view label = "ibkr-statement");

// One header line of a section and the data lines that follow it (trimmed payload cells).
struct Block {
  std::string section;
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// The statement cut into blocks, in the order of their header lines.
std::vector<Block> blocks(std::string_view text);

// An ISIN for a security identifier and its listing exchange: an ISIN-shaped identifier as it
// stands (trimmed, upper-cased), a CUSIP of a US or Canadian venue turned into its ISIN, else "".
std::string isin(std::string_view security_id, std::string_view venue = {});
// The ISIN of a CUSIP under a two-letter country code.
std::string cusip_isin(std::string_view cusip, std::string_view country = "US");

// The key that marks the two legs of one transfer between the owner's accounts: the parts joined
// by "|" (numbers in their shortest round-trip text, whole values with ".0").
std::string pair_key(const std::vector<std::string>& parts);

// The instruments a statement lists, by symbol; identifier changes recorded by the corporate
// actions decide which ISIN a symbol has on a given day.
class Instruments {
 public:
  explicit Instruments(const std::vector<Block>& blocks);
  void note_switch(const std::string& old_isin, const std::string& new_isin, parsers::Date when);
  // (key, name): the ISIN valid on `when` (or the current one), else the symbol itself.
  std::pair<std::string, std::string> lookup(const std::string& symbol,
                                             std::optional<parsers::Date> when = std::nullopt) const;
  // The description of the first instrument row carrying `key` as ISIN, else `fallback`.
  std::string name(const std::string& key, const std::string& fallback) const;

 private:
  struct Entry {
    std::string isin;
    std::string desc;
    bool current;
  };
  struct Reduced {
    std::vector<Entry> distinct;  // first entry of each ISIN, in order
    std::string first_desc;       // first non-empty description among all entries
    bool seen = false;            // the table holds the symbol
    std::size_t current = 0;      // the first current entry of `distinct`, else 0
  };
  struct Decided {
    std::optional<std::size_t> at;  // the deciding switch
    std::size_t old_at = 0, new_at = 0;  // its two ISINs in `distinct`
  };
  const Reduced& reduced(const std::string& symbol) const;
  // The first recorded switch (by recording order) whose two ISINs are both among `distinct`.
  std::optional<std::size_t> deciding_switch(const std::vector<Entry>& distinct) const;

  std::unordered_map<std::string, Reduced> by_sym_;
  std::unordered_map<std::string, std::string> names_;  // ISIN -> first non-empty description
  struct Switch {
    std::string old_isin, new_isin;
    parsers::Date when;
  };
  std::vector<Switch> switches_;
  std::map<std::pair<std::string, std::string>, std::size_t> switch_at_;
  std::unordered_map<std::string, std::vector<std::size_t>> switches_from_;
  mutable std::unordered_map<std::string, Decided> decided_;  // by symbol
};

}  // namespace app::formats::ibkr_statement
