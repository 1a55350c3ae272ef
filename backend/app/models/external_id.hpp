#pragma once
// The identifier of a ledger row within its source, stable across re-parses: the SHA-1 of nine of
// the row's fields, with "#n" appended to the n-th repeat of the same digest within the source.
// Transfer links and tax-lot provenance name ledger rows by (source id, external id), never by row id.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/ledger.hpp"

namespace app::models {

struct ExternalIdFields {
  std::string broker;
  std::string date;  // "YYYY-MM-DD"
  std::string kind;
  std::string instrument_key;
  std::optional<double> quantity;
  std::optional<double> price;
  std::optional<double> amount;
  std::optional<std::string> currency;
  std::optional<double> amount_eur;
};

ExternalIdFields external_id_fields(const Transaction& row);

// The text that is hashed: the nine fields joined by "|", numbers in their shortest round-trip
// form ("10.0", "0.25", "1e-05"), an absent number or currency as empty text.
std::string external_id_text(const ExternalIdFields& f);

// 40 lower-case hex digits of the SHA-1 of external_id_text.
std::string external_id_digest(const ExternalIdFields& f);

// Hands out identifiers for the rows of one source in parser order: the first occurrence of a
// digest keeps it bare, the n-th (n >= 2) gets "#n".
class ExternalIdCounter {
 public:
  std::string next(const ExternalIdFields& f);

 private:
  std::map<std::string, int> seen_;
};

// The identifiers of one source's rows, in order.
std::vector<std::string> external_ids(const std::vector<ExternalIdFields>& rows);

// Sets `external_id` of every row of one source (rows in parser order).
void assign_external_ids(std::vector<Transaction>& rows);

}  // namespace app::models
