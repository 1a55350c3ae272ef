#include "app/models/external_id.hpp"

#include <openssl/sha.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace app::models {
namespace {

// Shortest text that reads back as the same double, in the form the stored identifiers were made
// with: fixed notation with at least one fraction digit for decimal exponents -4..15, otherwise
// exponent form with a sign and at least two exponent digits.
std::string number_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp = std::atoi(sci.c_str() + e + 1);
  std::string sign;
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out;
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
      out = digits + std::string(static_cast<size_t>(exp + 1 - digits.size()), '0') + ".0";
    } else {
      out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e_buf[16];
    std::snprintf(e_buf, sizeof e_buf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += e_buf;
  }
  return sign + out;
}

std::string opt_number(const std::optional<double>& v) { return v ? number_text(*v) : std::string(); }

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
