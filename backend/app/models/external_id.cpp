#include "app/models/external_id.hpp"

#include <openssl/sha.h>

#include "app/compat/numbers.hpp"

namespace app::models {
namespace {

// Numbers in the shortest round-trip form of the stored identifiers ("10.0", "1e-05").
std::string opt_number(const std::optional<double>& v) {
  return v ? app::compat::numbers::repr(*v) : std::string();
}

}  // namespace

ExternalIdFields external_id_fields(const Transaction& row) {
  return ExternalIdFields{row.broker, row.date,  row.kind,     row.instrument_key, row.quantity,
                          row.price,  row.amount, row.currency, row.amount_eur};
}

std::string external_id_text(const ExternalIdFields& f) {
  std::string t;
  t += f.broker;
  t += '|';
  t += f.date;
  t += '|';
  t += f.kind;
  t += '|';
  t += f.instrument_key;
  t += '|';
  t += opt_number(f.quantity);
  t += '|';
  t += opt_number(f.price);
  t += '|';
  t += opt_number(f.amount);
  t += '|';
  t += f.currency.value_or("");
  t += '|';
  t += opt_number(f.amount_eur);
  return t;
}

std::string external_id_digest(const ExternalIdFields& f) {
  const std::string text = external_id_text(f);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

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
