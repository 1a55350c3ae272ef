#pragma once
// Small builders of the JSON Schema values the API description gives each parameter, request body
// and answer (the OpenAPI 3.1 dialect: `type`, bounds, `default`, `enum`, `properties`).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::web::schema {

using ordered_json = nlohmann::ordered_json;
using Properties = std::vector<std::pair<std::string, ordered_json>>;

ordered_json string(std::optional<std::string> fallback = std::nullopt);
// A text of one of `values`.
ordered_json one_of(const std::vector<std::string>& values, std::optional<std::string> fallback = std::nullopt);
// A "YYYY-MM-DD" day.
ordered_json date();
ordered_json integer(std::optional<std::int64_t> minimum = std::nullopt, std::optional<std::int64_t> maximum = std::nullopt,
                     std::optional<std::int64_t> fallback = std::nullopt);
ordered_json number(std::optional<double> minimum = std::nullopt, std::optional<double> maximum = std::nullopt,
                    std::optional<double> fallback = std::nullopt);
ordered_json boolean(std::optional<bool> fallback = std::nullopt);
ordered_json array(ordered_json items, std::optional<std::int64_t> min_items = std::nullopt,
                   std::optional<std::int64_t> max_items = std::nullopt);
// An object with these properties; `closed` refuses any other key.
ordered_json object(const Properties& properties, const std::vector<std::string>& required = {}, bool closed = false);
// An object whose keys are free and whose values follow `values`.
ordered_json map_of(ordered_json values);
// Any JSON value.
ordered_json any();
// `s` or null.
ordered_json nullable(ordered_json s);
// `s` with a description.
ordered_json described(ordered_json s, const std::string& text);

}  // namespace app::web::schema
