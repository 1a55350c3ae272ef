#pragma once
// The platform vocabulary of the import statistics (brokers, exchanges, trackers): the slug under
// which an import is counted and by which a stored source is attributed to where it comes from.
// A format's own platform comes from the format registry (the store's format_platform port). The
// counting itself is not here yet.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::import_stats {

// The 55 known platform ids, "avanza" first, "market" last.
const std::vector<std::string>& PLATFORMS();
inline constexpr const char* OTHER = "other";

// Lower-cased, every character outside a-z0-9 removed, aliases mapped; OTHER when unknown.
std::string platform_slug(std::string_view raw);
std::string platform_for_exchange(std::string_view exchange);
// The registered format's platform (or id) slugged; without such a format, platform_slug(kind).
std::string platform_for_kind(const std::string& kind);

}  // namespace app::import_stats
