#pragma once
// Insider trades: the open-market purchases and sales that a company's insiders report on SEC
// Form 4, read from the filings of about the last six months, summarised over a three-month
// calendar window, and kept per symbol in a two-level cache (memory and one JSON file per symbol
// in the market cache folder). Readers either fetch when nothing is cached (`get_insiders`) or
// answer from the cache alone (`peek`, `peek_summary`, `recent_buyers`).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/bg.hpp"
#include "app/series/calendar.hpp"
#include "app/series/clock.hpp"

namespace pugi {
class xml_node;
}

namespace app::insiders {

using Json = nlohmann::ordered_json;

inline constexpr int _LOOKBACK_DAYS = 183;
inline constexpr std::size_t _MAX_FILINGS = 25;
inline constexpr std::size_t _MAX_TX = 40;
inline constexpr int _WINDOW_MONTHS = 3;
inline constexpr double _TTL = 86400.0;
inline constexpr double _RETRY = 3600.0;
inline constexpr std::size_t _CACHE_MAX = 4096;

// {"transactions": [], "summary": null, "asOf": null}
Json _EMPTY();

// ---- Form 4 -------------------------------------------------------------------------------------
// The open-market purchase ("P") and sale ("S") rows of one Form 4 document. std::runtime_error
// for text that is not well-formed XML (a DOCTYPE counts as not well-formed).
std::vector<Json> parse_form4(std::string_view xml_text);
std::pair<std::string, std::string> _owner_of(const pugi::xml_node& root);
std::optional<std::string> _text(const pugi::xml_node& el, std::string_view path);
// `_text` read as a finite number ("nan", "inf" and "1,000" read as none).
std::optional<double> _num(const pugi::xml_node& el, std::string_view path);

// ---- Fetch and summary --------------------------------------------------------------------------
Json _fetch(const std::string& sym, std::int64_t cik);
std::string _cutoff(int days, std::optional<series::Day> today = std::nullopt);
Json summarize(const Json& transactions, std::optional<series::Day> today = std::nullopt);
std::string _window_start(std::optional<series::Day> today = std::nullopt);

// ---- Cache --------------------------------------------------------------------------------------
Json get_insiders(std::string_view symbol);
std::optional<Json> peek(std::string_view symbol);
Json peek_summary(std::string_view symbol);  // null when nothing is cached
std::vector<std::string> recent_buyers(std::string_view symbol, int days = 30);
std::pair<std::int64_t, double> cache_revision();

std::filesystem::path _disk_path(std::string_view sym);

// Seams for tests and start-up: the clock (wall time and local today), the background queue and
// the fetch (cik lookup and document fetch default to the SEC client).
void set_clock(const series::Clock* clock);
void set_submit(std::function<bool(bg::Job)> submit);
struct FetchSeam {
  std::function<std::optional<std::int64_t>(const std::string& sym)> cik_for;
  std::function<Json(const std::string& sym, std::int64_t cik)> fetch;
};
void set_fetch(FetchSeam seam);
void _clear_state();
bool _refreshing_has(std::string_view sym);

}  // namespace app::insiders
