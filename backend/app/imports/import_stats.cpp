#include "app/imports/import_stats.hpp"

#include <algorithm>
#include <map>

#include "app/compat/text.hpp"
#include "app/store/ports.hpp"

namespace app::import_stats {

const std::vector<std::string>& PLATFORMS() {
  static const std::vector<std::string> list = {
      "avanza",   "binance",   "bitvavo",      "bux",           "coinbase",      "coinmate",   "cointracking",
      "cryptocom", "degiro",   "delta",        "directa",       "disnat",        "etoro",      "finpension",
      "freetrade", "ibkr",     "investengine", "investimental", "kraken",        "parqet",     "patria",
      "rabobank",  "relai",    "revolut",      "saxo",          "schwab",        "swissquote", "traderepublic",
      "trading212", "trezor",  "xtb",          "alpaca",        "ally",          "commsec",    "etrade",
      "fidelity",  "firstrade", "merrill",     "moomoo",        "public",        "questrade",  "robinhood",
      "sofi",      "stake",    "tastytrade",   "tdameritrade",  "tradestation",  "tradier",    "upstox",
      "vanguard",  "wealthsimple", "webull",   "zerodha",       "manual",        "market"};
  return list;
}

std::string platform_slug(std::string_view raw) {
  static const std::map<std::string, std::string> aliases = {
      {"interactivebrokers", "ibkr"},  {"interactivebrokersflex", "ibkr"}, {"ibkrflex", "ibkr"},
      {"lynx", "ibkr"},                {"ibkrstatement", "ibkr"},          {"binancestatement", "binance"},
      {"revolutcrypto", "revolut"},    {"trading212practice", "trading212"},
      {"wealthsimpletrade", "wealthsimple"}, {"charlesschwab", "schwab"}, {"tastyworks", "tastytrade"},
      {"publiccom", "public"},         {"merrilledge", "merrill"},         {"etradefinancial", "etrade"},
      {"coinbaseadvanced", "coinbase"}, {"krakenpro", "kraken"}};
  std::string s;
  // Full Unicode lower-casing first: a few non-ASCII letters lower-case to ASCII ones.
  for (char c : app::compat::text::lower(raw)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) s += c;
  }
  if (auto it = aliases.find(s); it != aliases.end()) s = it->second;
  const auto& known = PLATFORMS();
  return std::find(known.begin(), known.end(), s) != known.end() ? s : OTHER;
}

std::string platform_for_exchange(std::string_view exchange) { return platform_slug(exchange); }

std::string platform_for_kind(const std::string& kind) {
  if (auto p = app::store::format_platform(kind)) return platform_slug(*p);
  return platform_slug(kind);
}

}  // namespace app::import_stats
