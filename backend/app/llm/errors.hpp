#pragma once
// The gateway's two error types. `ProviderRejected`: a provider call refused or never reached the
// provider — always status 502, with the provider's own status and requested wait kept for the
// callers that hold off retries. `ContextTooLarge`: a request that does not fit the model's
// context window even after the droppable history is left out — status 413, with the sizes.
#include <cstdint>
#include <optional>
#include <string>

#include "app/llm/config.hpp"
#include "app/net/client.hpp"
#include "app/web/http.hpp"

namespace app::llm {

class ProviderRejected : public app::web::HttpError {
 public:
  // Reads the status and the Retry-After header of the provider's response, when there is one.
  explicit ProviderRejected(const std::string& detail, const net::Response* response = nullptr);
  std::optional<int> upstream_status;
  std::optional<double> retry_after;  // seconds, > 0 and at most 3600
};

class ContextTooLarge : public app::web::HttpError {
 public:
  ContextTooLarge(const std::string& detail, std::int64_t tokens, std::int64_t window,
                  std::optional<std::int64_t> budget = std::nullopt, std::string stage = "request");
  std::int64_t tokens;
  std::int64_t window;
  std::int64_t budget;
  std::string stage;  // "request" or "reads"
};

// A Retry-After value in seconds as the provider asked (a decimal number, or an HTTP date minus
// `now`): nullopt unless finite and > 0; at most 3600. Texts over 128 characters are not read.
std::optional<double> _retry_after_seconds(const std::string& raw, double now);

// Seconds since the epoch of an RFC 5322 date ("Wed, 21 Oct 2015 07:28:00 GMT"), or nullopt.
std::optional<double> _rfc5322_seconds(const std::string& text);

}  // namespace app::llm
