#include "app/models/external_id.hpp"

#include "app/compat/hashing.hpp"
#include "app/parsers/row_id.hpp"

namespace app::models {

ExternalIdFields external_id_fields(const Transaction& row) {
  return ExternalIdFields{row.broker, row.date,  row.kind,     row.instrument_key, row.quantity,
                          row.price,  row.amount, row.currency, row.amount_eur};
}

// One rule for the hashed text: the import diagnostics' own (app::parsers::row_key_text).
std::string external_id_text(const ExternalIdFields& f) {
  return app::parsers::row_key_text(f.broker, f.date, f.kind, f.instrument_key, f.quantity, f.price, f.amount,
                                    f.currency, f.amount_eur);
}

std::string external_id_digest(const ExternalIdFields& f) { return app::compat::hashing::sha1_hex(external_id_text(f)); }

std::string ExternalIdCounter::next(const ExternalIdFields& f) {
  std::string digest = external_id_digest(f);
  const int n = ++seen_[digest];
  if (n >= 2) digest += "#" + std::to_string(n);
  return digest;
}

std::vector<std::string> external_ids(const std::vector<ExternalIdFields>& rows) {
  ExternalIdCounter counter;
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(counter.next(r));
  return out;
}

void assign_external_ids(std::vector<Transaction>& rows) {
  ExternalIdCounter counter;
  for (auto& r : rows) r.external_id = counter.next(external_id_fields(r));
}

}  // namespace app::models
