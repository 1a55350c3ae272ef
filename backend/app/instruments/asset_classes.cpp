#include "app/instruments/asset_classes.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "app/compat/text.hpp"

namespace app::asset_classes {

namespace {

namespace text = app::compat::text;

// A metrics field as text: missing, null, false, zero and empty values read as "".
std::string field(const Json& metrics, const char* key) {
  if (!metrics.is_object()) return "";
  auto it = metrics.find(key);
  if (it == metrics.end() || !text::truthy(*it)) return "";
  if (!it->is_string()) throw std::invalid_argument(std::string("metrics ") + key + " is not text");
  return it->get<std::string>();
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool crypto_pair(std::string_view symbol) { return ends_with(text::upper(symbol), "-USD"); }

const std::map<std::string, std::string>& overrides_map() {
  static const std::map<std::string, std::string> m(CLASS_OVERRIDES().begin(), CLASS_OVERRIDES().end());
  return m;
}

std::optional<std::string> override_of(const std::string& base) {
  auto it = overrides_map().find(base);
  if (it == overrides_map().end()) return std::nullopt;
  return it->second;
}

const std::set<std::string>& curated_venues() {
  static const std::set<std::string> s = {"",   "L",  "AS", "PA", "BR", "LS", "MI", "MC", "DE", "F",  "BE", "DU",
                                          "HM", "MU", "SG", "SW", "VI", "CO", "ST", "OL", "HE", "IR", "WA", "PR"};
  return s;
}

bool is_metal(const std::string& code) { return code == "XAU" || code == "XAG" || code == "XPT" || code == "XPD"; }

}  // namespace

const std::vector<std::string>& ASSET_CLASSES() {
  static const std::vector<std::string> list = {EQUITIES, BONDS, GOLD, REAL_ESTATE, CRYPTO, CASH, OTHER};
  return list;
}

const std::vector<std::pair<std::vector<std::string>, std::string>>& _CATEGORY_RULES() {
  static const std::vector<std::pair<std::vector<std::string>, std::string>> rules = {
      {{"bond", "fixed income", "aggregate", "government", "treasur", "corporate debt", "high yield"}, BONDS},
      {{"gold", "precious metal", "commodit", "silver"}, GOLD},
      {{"real estate", "reit", "property"}, REAL_ESTATE},
      {{"money market", "ultrashort"}, CASH},
      {{"digital asset", "crypto"}, CRYPTO},
      {{"equity", "stock", "blend", "value", "growth", "world", "large", "mid-cap", "small"}, EQUITIES},
  };
  return rules;
}

const std::vector<std::pair<std::string, std::string>>& CLASS_OVERRIDES() {
  static const std::vector<std::pair<std::string, std::string>> list = [] {
    std::vector<std::pair<std::string, std::string>> out;
    auto add = [&](std::initializer_list<const char*> bases, const char* cls) {
      for (const char* b : bases) out.emplace_back(b, cls);
    };
    add({"IWDA", "SWDA", "VWCE", "VWRL", "CSPX", "VUSA", "EUNL", "SXR8", "VTI", "VOO", "IUSA"}, EQUITIES);
    add({"VAGF", "AGGH", "AGGU", "IEAG", "AGG", "BND", "TLT", "IEF"}, BONDS);
    add({"SGLD", "IGLN", "4GLD", "GLD", "IAU", "GLDM", "SGOL", "8PSG", "PPFB", "EGLN", "SGLN", "PHAU"}, GOLD);
    add({"IPRP", "IWDP", "VNQ"}, REAL_ESTATE);
    return out;
  }();
  return list;
}

const std::vector<std::string>& EUROPEAN_BASES() {
  static const std::vector<std::string> list = {"EUR", "GBP", "CHF", "CZK", "DKK", "SEK", "NOK", "PLN", "HUF", "RON"};
  return list;
}

std::string _base_symbol(std::string_view symbol) {
  std::string s = text::upper(symbol);
  return s.substr(0, s.find('.'));
}

std::optional<std::string> _curated_line(std::string_view symbol) {
  const std::string s = text::upper(symbol);
  const auto dot = s.find('.');
  const std::string base = s.substr(0, dot);
  const std::string venue = dot == std::string::npos ? "" : s.substr(dot + 1);
  if (!curated_venues().count(venue)) return std::nullopt;
  return override_of(base);
}

std::string quote_type(std::string_view symbol, const Json& metrics) {
  const std::string qt = text::upper(field(metrics, "quoteType"));
  if (qt.empty() || qt == "EQUITY") {
    const std::string sym = !symbol.empty() ? std::string(symbol) : field(metrics, "symbol");
    if (_curated_line(sym)) return "ETF";
  }
  return qt;
}

std::string classify(std::string_view symbol, const Json& metrics) {
  const std::string qt = text::upper(field(metrics, "quoteType"));
  const std::string sym = text::upper(symbol);
  if (qt == "CRYPTOCURRENCY" || ends_with(sym, "-USD")) return CRYPTO;
  const auto fallback = override_of(_base_symbol(sym));
  if (qt == "EQUITY") return _curated_line(sym).value_or(EQUITIES);
  if (qt == "ETF" || qt == "MUTUALFUND") {
    // For funds the category text decides; the curated table only fills in, at any venue.
    const std::string cat = text::lower(field(metrics, "category"));
    if (!cat.empty()) {
      for (const auto& [keywords, cls] : _CATEGORY_RULES())
        for (const auto& k : keywords)
          if (cat.find(k) != std::string::npos) return cls;
    }
    return fallback.value_or(OTHER);
  }
  return _curated_line(sym).value_or(OTHER);
}

std::string asset_type(std::string_view symbol, const Json& metrics, bool fund) {
  const std::string sym = !symbol.empty() ? std::string(symbol) : field(metrics, "symbol");
  const std::string qt = quote_type(sym, metrics);
  if (qt == "CRYPTOCURRENCY" || crypto_pair(sym)) return CRYPTO;
  if (classify(sym, metrics) == GOLD) return TYPE_COMMODITIES;
  if (fund || qt == "ETF") return TYPE_FUNDS;
  return TYPE_STOCKS;
}

std::string market_sector(std::string_view symbol, const Json& metrics, bool fund, const std::string& unknown) {
  const std::string qt = quote_type(symbol, metrics);
  if (qt == "CRYPTOCURRENCY" || crypto_pair(symbol)) return "Crypto";
  if (qt == "ETF" || fund) return "Funds (diversified)";
  if (metrics.is_object()) {
    auto it = metrics.find("sector");
    if (it != metrics.end() && text::truthy(*it)) return it->is_string() ? it->get<std::string>() : it->dump();
  }
  return unknown;
}

std::optional<std::string> fx_cash_currency(std::string_view symbol) {
  const std::string s = text::upper(text::strip_view(symbol));
  if (!ends_with(s, "=X")) return std::nullopt;
  const std::string pair = s.substr(0, s.size() - 2);
  if (pair.empty() || !text::isalpha(pair)) return std::nullopt;
  std::string base, quote;
  switch (text::length(pair)) {
    case 3:
      base = "USD";
      quote = pair;
      break;
    case 6:
      base = text::slice(pair, 0, 3);
      quote = text::slice(pair, 3, std::nullopt);
      break;
    default:
      return std::nullopt;
  }
  if (is_metal(base) || is_metal(quote)) return std::nullopt;
  return base;
}

std::string coerce_manual_class(const Json& value) {
  // Only text can name a class; every other value's text form matches none.
  if (!value.is_string()) return OTHER;
  const std::string wanted = text::lower(text::strip(value.get<std::string>()));
  for (const auto& name : ASSET_CLASSES())
    if (text::lower(name) == wanted) return name;
  return OTHER;
}

std::vector<std::string> gap_shortlist(std::string_view cls, std::string_view base_currency) {
  struct Shortlist {
    const char* cls;
    std::vector<std::string> ucits, us;
  };
  static const std::vector<Shortlist> lists = {
      {EQUITIES, {"VWCE.DE", "IWDA.AS"}, {"VTI", "VOO"}},
      {BONDS, {"VAGF.DE", "AGGH.MI"}, {"BND", "AGG"}},
      {GOLD, {"SGLD.L", "IGLN.L"}, {"GLD", "IAU"}},
      {REAL_ESTATE, {"IPRP.L", "IWDP.L"}, {"VNQ", "IYR"}},
  };
  for (const auto& l : lists) {
    if (cls != l.cls) continue;
    const std::string base = text::upper(base_currency);
    const auto& eu = EUROPEAN_BASES();
    return std::find(eu.begin(), eu.end(), base) != eu.end() ? l.ucits : l.us;
  }
  return {};
}

}  // namespace app::asset_classes
