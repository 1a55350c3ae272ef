#pragma once
// The platform vocabulary (brokers, exchanges, trackers) by which a source is attributed to where
// it comes from. The import statistics own this vocabulary; it lives here until their module takes
// it over with the same names. A format's own platform comes from the format registry (ports.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::store::platforms {

// The 55 known platform ids, "avanza" first, "market" last.
const std::vector<std::string>& PLATFORMS();
inline constexpr const char* OTHER = "other";

// Lower-cased, every character outside a-z0-9 removed, aliases mapped; OTHER when unknown.
std::string platform_slug(std::string_view raw);
std::string platform_for_exchange(std::string_view exchange);
// The registered format's platform (or id) slugged; without such a format, platform_slug(kind).
std::string platform_for_kind(const std::string& kind);

}  // namespace app::store::platforms
