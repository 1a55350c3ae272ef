#pragma once
// The one registry of the purposes a language model is called for. Usage metering keeps its
// statistics per call type normalised here (`validate`), prices batch calls at a discount
// (`cost_multiplier`), and the operator-funded budget writes the label into its charge lines.
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace app::call_types {

inline constexpr std::string_view DEFAULT = "chat";
inline constexpr std::string_view OTHER = "other";
inline constexpr std::string_view PLATFORM = "platform";
inline constexpr std::string_view USER = "user";
inline constexpr double BATCH_DISCOUNT = 0.5;

// (key, where such calls come from), in the registry's order.
extern const std::array<std::pair<std::string_view, std::string_view>, 21> CALL_TYPES;
inline constexpr std::array<std::string_view, 2> PLATFORM_PAID = {"alert", "news_summary_batch"};
inline constexpr std::array<std::string_view, 1> BATCH_API = {"news_summary_batch"};

bool is_valid(std::string_view key);
// The label stripped and lower-cased when it is a key; "other" for anything else.
std::string validate(std::string_view call_type);
std::string_view payer_of(std::string_view call_type);
double cost_multiplier(std::string_view call_type);

}  // namespace app::call_types
