#pragma once
// The vocabulary the whole service uses to say what kind of thing a holding is: seven asset
// classes, the asset types ("Individual stocks", "ETF funds", "Commodities", "Crypto"), the sector
// label of a holding, the quote type of a listing, the cash currency of a currency pair, the check
// of a class typed in for a manual asset and two broad funds per class to fill a gap.
//
// Every operation is a pure function of its arguments and constant tables. A caller that knows the
// market metrics record of the symbol passes it; one that has none passes nothing (null). Of the
// record only "quoteType", "category", "symbol" and "sector" are read; a missing or false value
// counts as empty text, and the first three must be text when present (std::invalid_argument).
// Symbols use the quote source's form: a venue suffix after the first ".", crypto pairs against
// the dollar ending in "-USD", currency pairs in "=X"; every test upper-cases them first.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::asset_classes {

using Json = nlohmann::ordered_json;

inline constexpr const char* EQUITIES = "Equities";
inline constexpr const char* BONDS = "Bonds";
inline constexpr const char* GOLD = "Gold & commodities";
inline constexpr const char* REAL_ESTATE = "Real estate";
inline constexpr const char* CRYPTO = "Crypto";
inline constexpr const char* CASH = "Cash";
inline constexpr const char* OTHER = "Other";

// The seven classes in their fixed order, EQUITIES first, OTHER last.
const std::vector<std::string>& ASSET_CLASSES();

inline constexpr const char* TYPE_STOCKS = "Individual stocks";
inline constexpr const char* TYPE_FUNDS = "ETF funds";
inline constexpr const char* TYPE_COMMODITIES = "Commodities";

// Ordered fund-category rules: the first rule with a keyword inside the lower-cased category wins.
const std::vector<std::pair<std::vector<std::string>, std::string>>& _CATEGORY_RULES();
// Base symbol of 34 well-known funds -> class.
const std::vector<std::pair<std::string, std::string>>& CLASS_OVERRIDES();
// Display currencies for which European (UCITS) funds are suggested.
const std::vector<std::string>& EUROPEAN_BASES();

// The upper-cased symbol without its venue suffix.
std::string _base_symbol(std::string_view symbol);
// The overridden fund's class when the symbol is a listing of it at a curated venue (or without a
// venue); none otherwise.
std::optional<std::string> _curated_line(std::string_view symbol);

// The record's upper-cased quote type; "ETF" for a curated fund reported as a share or without one.
std::string quote_type(std::string_view symbol, const Json& metrics = Json());
// One of the seven class texts.
std::string classify(std::string_view symbol, const Json& metrics = Json());
// "Crypto", "Commodities", "ETF funds" or "Individual stocks". `fund` is the caller's own fund test.
std::string asset_type(std::string_view symbol, const Json& metrics = Json(), bool fund = false);
// "Crypto", "Funds (diversified)", the record's sector, or `unknown`.
std::string market_sector(std::string_view symbol, const Json& metrics = Json(), bool fund = false,
                          const std::string& unknown = "Unknown");
// The base currency of a currency pair ("EURUSD=X" -> "EUR", "CZK=X" -> "USD"); none for anything
// else, precious-metal pairs included.
std::optional<std::string> fx_cash_currency(std::string_view symbol);
// The class whose lower-cased text equals the value's trimmed, lower-cased text; else "Other".
std::string coerce_manual_class(const Json& value);
// Two broad funds of the class for the region of the display currency; empty for a class without
// a shortlist (matched exactly, case included).
std::vector<std::string> gap_shortlist(std::string_view cls, std::string_view base_currency = {});

}  // namespace app::asset_classes
