#pragma once
// Custom benchmarks travel as one text, the blend symbol: "blend:" then ticker "*" fraction pairs
// joined by "+", then "@" and the rebalancing rule ("blend:VWCE.DE*0.6+IWDA.AS*0.4@quarterly").
// Any consumer of prices rebuilds the benchmark from that text alone. The ticker alphabet holds
// none of "+", "*" and "@", which keeps the form unambiguous. The index itself invests 100 on the
// first day every component has a price, then holds units and resets them to the target weights
// at the close of the last present day of each month, quarter or year.
#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/series/series.hpp"

namespace app::custom_benchmarks {

using Json = nlohmann::ordered_json;
using series::Day;
using series::SparseSeries;

inline constexpr std::string_view KEY_PREFIX = "cb-";
inline constexpr std::string_view BLEND_PREFIX = "blend:";
inline constexpr std::size_t MAX_BENCHMARKS = 10;
inline constexpr std::size_t MAX_COMPONENTS = 10;
inline constexpr std::size_t NAME_MAX_CHARS = 40;
inline constexpr std::array<std::string_view, 4> REBALANCE{"none", "monthly", "quarterly", "yearly"};
inline constexpr double WEIGHT_SUM_TOLERANCE = 0.05;
inline constexpr std::string_view SETTINGS_FIELD = "customBenchmarks";
inline constexpr double WEIGHT_MIN = 0.0001;
inline constexpr std::size_t PREVIEW_POINTS = 120;

// A refused custom benchmark; the message is shown to the owner as it stands.
class InvalidBenchmark : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct BlendSpec {
  std::vector<std::pair<std::string, double>> components;  // fractions summing to 1
  std::string rebalance;
  bool operator==(const BlendSpec&) const = default;
};

// A priceable ticker: optional "^", then [A-Z0-9], then 0 to 23 of [A-Z0-9.-=_].
bool valid_ticker(std::string_view t);
bool is_blend(std::string_view symbol);
std::optional<BlendSpec> parse_symbol(std::string_view symbol);
// (symbol, weight / sum of weights) in order; weights are numbers or numeric texts.
// std::invalid_argument for a missing field, a weight that is no number or a zero sum.
std::vector<std::pair<std::string, double>> fractions(const Json& components);
// The symbol of a validated definition {"components": [{"symbol", "weight"}...], "rebalance"}.
std::string blend_symbol(const Json& bench);
// The ".6g" form of a fraction: 0.6, 0.333333, 1, 1e-06.
std::string format_g6(double v);

// True at the close of the last present day of each period of the rule (never the last day).
std::vector<bool> rebalance_days(const std::vector<Day>& days, std::string_view rule);

struct BlendIndex {
  SparseSeries levels;  // on the union of all days; missing before `start`
  Day start{};
};
// Nothing when there are no prices or no day on which every component has a positive price.
// std::out_of_range for a ticker without a weight.
std::optional<BlendIndex> blend_index(const std::vector<std::pair<std::string, SparseSeries>>& prices,
                                      const std::map<std::string, double>& weights, std::string_view rule);

}  // namespace app::custom_benchmarks
