#pragma once
// The euro reference rates of the European Central Bank as daily price series, fetched from the
// Frankfurter API (which republishes them) and kept by the market data core in its price cache
// under "ECB:" + code. One request per fetch covers every day from the start day to the latest
// published one; an answer that is empty, unusable or ends more than 7 days before today counts as
// a failure, and the series then comes from the quote provider's pair "EUR" + code + "=X".
//
// `_frankfurter` is a replaceable hook (the desktop relay puts its own fetch in its place), and so
// is the market's `_fetch_history`: both are looked up at every call of a fetch function, so a
// replacement also acts through fetch functions made before it was installed.
//
// The base URL is the setting QV_FRANKFURTER_URL (read at every request), so tests point it at a
// local fake.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app/market/foundation.hpp"
#include "app/market/frame.hpp"
#include "app/market/fx.hpp"

namespace app::fxrates {

inline constexpr std::string_view PREFIX = "ECB:";
inline constexpr std::string_view _API = "https://api.frankfurter.dev/v1";
inline constexpr int _TIMEOUT = 15;
// Days an answer may end before today and still count as current.
inline constexpr int _HORIZON_DAYS = 7;

// The currencies that have an ECB reference rate (EUR is not one of them).
const std::set<std::string, std::less<>>& ECB_CURRENCIES();

// QV_FRANKFURTER_URL when set and not empty (a trailing "/" dropped), else `_API`.
std::string base_url();

// True when `ccy` is one of `ECB_CURRENCIES`, exactly as written.
bool available(std::string_view ccy);

// The series of `ccy` from `start` ("YYYY-MM-DD") to the latest published day, as a frame with
// `close`, `close_unadj`, `close_tr` (the rate, units per euro) and `split` (0.0); nullptr when the
// answer is unusable. Never throws: every failure is logged as a warning on "app.fxrates".
using FrankfurterFn = std::function<market::Frame(const std::string& ccy, const std::string& start)>;
market::Frame _frankfurter_direct(const std::string& ccy, const std::string& start);
// The hook installed now, called now.
market::Frame _frankfurter(const std::string& ccy, const std::string& start);
// Installs a replacement (empty: the direct client again); answers the previous one (empty when
// it was the direct client).
FrankfurterFn set_frankfurter(FrankfurterFn replacement);

// A new fetch function bound to `ccy`: the hook's frame when it has rows, else the market's
// `_fetch_history` of "EUR" + ccy + "=X" (its errors reach the caller). Makes no request itself.
market::Fetch fetcher(const std::string& ccy);

// The market's rates source over this module.
std::shared_ptr<const market::RatesFetcher> rates_source();
// Start-up: installs `rates_source()` as the market's rates fetcher.
void install();

}  // namespace app::fxrates
