#pragma once
// The SEC EDGAR client. Every SEC request of the service passes through the one paced `_get`
// (operator switch, Offline mode, 0.15 s between request starts, the outbound URL guard), so the
// SEC's fair-access limit holds for all callers together. On it sit the ticker map (symbol ->
// company number, CIK), the cached submissions document of a company, a filing's archive folder,
// the choice of a results filing's press-release exhibit, a filing document's plain text, and the
// selection of results filings and periodic reports from a company's recent-filings block.
//
// Settings: QV_SEC_WWW_URL (the SEC web host: ticker file, archives, company search; default
// https://www.sec.gov), QV_SEC_DATA_URL (the SEC data host: submissions; default
// https://data.sec.gov), EDGAR_USER_AGENT (the User-Agent of every request, read once).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/net/client.hpp"
#include "app/series/clock.hpp"

namespace app::edgar {

using Json = nlohmann::ordered_json;

inline constexpr double _TICKERS_TTL = 604800.0;
inline constexpr double _SUBS_TTL = 3600.0;
inline constexpr std::size_t _SUBS_MAX = 256;          // submissions documents kept
inline constexpr std::size_t _DOC_CACHE_MAX = 60;      // extracted filing texts kept
inline constexpr std::size_t _LOOKUP_CACHE_MAX = 4096; // entries of each lookup cache
inline constexpr double _LATEST_TTL = 3600.0;
inline constexpr double _PACING_S = 0.15;

// The SEC web host and data host, without a trailing "/" (read at each call).
std::string www_url();
std::string data_url();
// The User-Agent of every SEC request: EDGAR_USER_AGENT as read on first use (an empty value
// stays empty), else the default naming the application and a contact address.
const std::string& _UA();

// ---- Time (replaceable in tests) ----------------------------------------------------------------
// Wall time and the local today for cache ages and day windows.
void set_clock(const series::Clock* clock);  // nullptr: the system clock
const series::Clock& clock();
double _wall_seconds();
// The pacing clock: a monotonic reading in seconds and a sleep. Empty members: the steady clock
// and a real sleep.
struct Pacer {
  std::function<double()> now;
  std::function<void(double seconds)> sleep;
};
void set_pacer(Pacer pacer);
// Shortens the spacing of request starts (tests only; a negative value restores 0.15 s).
void _set_spacing(double seconds);

// ---- Client -------------------------------------------------------------------------------------
// Paced, guarded GET of one address. BlockedURL for the operator switch, Offline mode (the guard's
// text for "sec") and addresses the URL guard refuses; the client's errors for the network and for
// a status of 400 or above.
net::Response _get(const std::string& url);
// `_get` decoded as JSON (compat::json::JsonError for a body that is not JSON).
Json _get_json(const std::string& url);
// The response body as UTF-8 text: the declared character set, ISO-8859-1 for a text type without
// one, else UTF-8 with bad bytes replaced.
std::string body_text(const net::Response& response);

// The CIK of a ticker (upper-cased, trimmed, matched exactly), or nullopt.
std::optional<std::int64_t> cik_for(std::string_view symbol);
std::filesystem::path tickers_disk_path();
// The submissions document of a company, cached for an hour.
Json _submissions(std::int64_t cik);
// The archive folder of one filing: www + "/Archives/edgar/data/<cik>/<accession without dashes>".
std::string _accession_dir(std::int64_t cik, std::string_view accession);

// ---- Documents ----------------------------------------------------------------------------------
// The file name of the filing's best press-release candidate (never `primary`), or nullopt.
std::optional<std::string> _pick_exhibit(std::int64_t cik, std::string_view accession, std::string_view primary = "");
// Plain text of an HTML or SGML filing document; linear in the input.
std::string extract_text(std::string_view raw_html);
// `extract_text` of the document at `url`, cached (60 addresses, first in first out).
std::string filing_text(const std::string& url);
// The SEC company search for the symbol's 8-K filings (the symbol percent-encoded).
std::string search_url(std::string_view symbol);

// ---- Selection ----------------------------------------------------------------------------------
extern const std::vector<std::string> PERIODIC_FORMS;
std::optional<int> _results_priority(const Json& recent, std::size_t i);
Json _pick_row(const Json& recent, std::size_t i);
std::optional<Json> select_filing(const Json& recent, std::string_view event_date, int days_before = 7,
                                  int days_after = 21);
std::optional<Json> select_latest_results(const Json& recent);
std::vector<Json> select_results_since(const Json& recent, std::string_view lo);
std::vector<Json> select_periodic(const Json& recent, int limit);

// ---- Lookups ------------------------------------------------------------------------------------
std::optional<Json> _recent_filings(std::int64_t cik);
Json _resolve_pick(std::string_view symbol, std::int64_t cik, const Json& pick);
bool _cacheable(const Json& pick, const Json& out);
std::optional<Json> find_filing(std::string_view symbol, std::string_view event_date);
std::optional<Json> peek_filing(std::string_view symbol, std::string_view event_date);
std::optional<Json> latest_results_filing(std::string_view symbol);
std::vector<Json> results_filings_since(std::string_view symbol, int days);
std::optional<Json> filing_by_accession(std::string_view symbol, std::string_view accession);
std::optional<std::vector<Json>> periodic_reports(std::string_view symbol, int limit = 8);

// Forgets every cached map and document and restores the clocks and spacing (tests).
void _clear_state();
std::size_t _subs_cache_size();
std::size_t _doc_cache_size();
std::size_t _filing_cache_size();

}  // namespace app::edgar
