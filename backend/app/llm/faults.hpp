#pragma once
// Provider refusals and fault records. Every language-model fault gets a reference (8 lower-case
// hex digits from the secure random source) and one record handed to the telemetry's "llm-fault"
// writer (`record_llm_fault`); the owner's message ends in " [ref <reference>]" so an operator can
// find the record. Recording never fails a call. A call's place (`where`) is a JSON object with
// "provider" (display label), "api", "model", "tools" and "fast"; further fields of a record
// (`detail`) follow it, a later field replacing an earlier one of the same name.
#include <functional>
#include <optional>
#include <string>

#include "app/llm/config.hpp"
#include "app/llm/errors.hpp"
#include "app/llm/types.hpp"
#include "app/net/client.hpp"
#include "app/web/http.hpp"

namespace app::llm {

// ---- The telemetry seam -----------------------------------------------------------------------

using FaultRecorder = std::function<void(const Json& fields)>;
// The telemetry installs its writer here; until then (and after `install_fault_recorder({})`)
// `record_llm_fault` logs the cut record (INFO for "cut_off", else WARNING).
void install_fault_recorder(FaultRecorder recorder);
void record_llm_fault(const Json& fields);
// The fields the telemetry keeps, cut to their lengths: texts (ref 16, kind 20, provider 20, api 30,
// model 80, stop 40, errorType 60, errorCode 60, errorMessage 400, requestId 120, items 200,
// usage 120) without absent or blank values, and the integer or boolean counts.
Json _cut_fault_fields(const Json& fields);

// ---- Faults and refusals ----------------------------------------------------------------------

std::string _fault_ref();
// Records one fault ({ref, kind, where..., detail...}, keys scrubbed) and returns its reference.
std::string _turn_fault(const std::string& kind, const Json& where, const Json& detail = Json::object());

// The error for a refused call (`r` the provider's answer) or one that never reached the
// provider (`r` null); the caller raises it.
ProviderRejected _rejected(const Json& where, std::string message, const net::Response* r = nullptr);

// The 502 error for an answer that failed half-way; the caller raises it.
app::web::HttpError _provider_failed(const Json& where, const Json& error_type, const Json& error_code,
                                     const Json& message, const Json& detail = Json::object());

// A provider's own text as it is quoted into a detail and a fault record: every key the owner has
// configured (a server may echo the request's key) replaced by "***", then cut to `cut` characters.
std::string _quoted(const std::string& text, std::size_t cut = 300);
// The "message" of the "error" object of a JSON error body when it is given, else the body text.
std::string _error_detail(const std::string& body);

// "request-id", else "x-request-id", else "".
std::string _request_id(const net::Response* r);
// "in=1200 out=85 cached=1024": the usage map's fields in order.
std::string _usage_line(const Json& usage);
std::string _usage_line(const LlmUsage& usage);

}  // namespace app::llm
