#include "app/llm/faults.hpp"

#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>

#include "app/compat/hashing.hpp"
#include "app/compat/json.hpp"
#include "app/compat/text.hpp"
#include "app/llm/keys.hpp"
#include "app/netguard/decision.hpp"

namespace app::llm {

namespace {

std::mutex recorder_mu;
FaultRecorder installed;

struct TextField {
  std::string_view name;
  std::size_t cut;
};
constexpr std::array<TextField, 12> TEXT_FIELDS = {{{"ref", 16},
                                                    {"kind", 20},
                                                    {"provider", 20},
                                                    {"api", 30},
                                                    {"model", 80},
                                                    {"stop", 40},
                                                    {"errorType", 60},
                                                    {"errorCode", 60},
                                                    {"errorMessage", 400},
                                                    {"requestId", 120},
                                                    {"items", 200},
                                                    {"usage", 120}}};
constexpr std::array<std::string_view, 6> COUNT_FIELDS = {"textChars",       "refusalChars", "thinkingChars",
                                                          "reasoningTokens", "tools",        "fast"};

std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json_text(v); }

void merge_into(Json& out, const Json& fields) {
  if (!fields.is_object()) return;
  for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
}

}  // namespace

void install_fault_recorder(FaultRecorder recorder) {
  std::lock_guard lk(recorder_mu);
  installed = std::move(recorder);
}

Json _cut_fault_fields(const Json& fields) {
  Json kept = Json::object();
  if (!fields.is_object()) return kept;
  for (const auto& f : TEXT_FIELDS) {
    auto it = fields.find(f.name);
    if (it == fields.end() || it->is_null()) continue;
    std::string text = as_text(*it);
    if (app::compat::text::strip_view(text).empty()) continue;
    kept[std::string(f.name)] = app::compat::text::slice(text, 0, static_cast<std::ptrdiff_t>(f.cut));
  }
  for (auto name : COUNT_FIELDS) {
    auto it = fields.find(name);
    if (it == fields.end()) continue;
    if (it->is_number_integer() || it->is_boolean()) kept[std::string(name)] = *it;
  }
  return kept;
}

void record_llm_fault(const Json& fields) {
  FaultRecorder recorder;
  {
    std::lock_guard lk(recorder_mu);
    recorder = installed;
  }
  if (recorder) {
    recorder(fields);
    return;
  }
  Json kept = _cut_fault_fields(fields);
  const bool cut_off = kept.value("kind", "") == "cut_off";
  logger()->log(cut_off ? spdlog::level::info : spdlog::level::warn, "[llm] llm-fault {}", json_text(kept));
}

std::string _fault_ref() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a fault reference");
  return app::compat::hashing::to_hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string _turn_fault(const std::string& kind, const Json& where, const Json& detail) {
  std::string ref = _fault_ref();
  try {
    Json record = Json::object();
    record["ref"] = ref;
    record["kind"] = kind;
    merge_into(record, where);
    merge_into(record, detail);
    record_llm_fault(_scrub_keys(record, _configured_keys()));
  } catch (const std::exception& e) {
    logger()->warn("[llm] fault {} ({}) not recorded: {}", ref, kind, e.what());
  }
  return ref;
}

ProviderRejected _rejected(const Json& where, std::string message, const net::Response* r) {
  if (auto explanation = app::netguard::explain(message); explanation && !explanation->empty())
    message = *explanation;
  Json detail = Json::object();
  if (r) {
    detail["stop"] = "http_" + std::to_string(r->status);
    detail["errorType"] = "http";
    detail["errorCode"] = r->status;
  } else {
    detail["stop"] = "unreachable";
    detail["errorType"] = "unreachable";
    detail["errorCode"] = nullptr;
  }
  message = _scrub_keys(message, _configured_keys());
  detail["errorMessage"] = message;
  detail["requestId"] = r ? _request_id(r) : "";
  std::string ref = _turn_fault("provider_rejected", where, detail);
  return ProviderRejected(message + " [ref " + ref + "]", r);
}

app::web::HttpError _provider_failed(const Json& where, const Json& error_type, const Json& error_code,
                                     const Json& message, const Json& detail) {
  Json fields = Json::object();
  fields["errorType"] = error_type;
  fields["errorCode"] = error_code;
  fields["errorMessage"] = message;
  merge_into(fields, detail);
  std::string ref = _turn_fault("provider_error", where, fields);
  std::string what;
  for (const Json* part : {&error_type, &error_code}) {
    if (part->is_null() || (part->is_string() && part->get_ref<const std::string&>().empty())) continue;
    if (!what.empty()) what += " / ";
    what += as_text(*part);
  }
  if (what.empty()) what = "error";
  std::string label = "LLM";
  if (where.is_object() && where.contains("provider") && !where["provider"].is_null()) label = as_text(where["provider"]);
  std::string text = message.is_null() || (message.is_string() && message.get_ref<const std::string&>().empty())
                         ? "no detail"
                         : as_text(message);
  return app::web::HttpError(502, _scrub_keys(label + " error mid-answer (" + what + "): " + _quoted(text, 300), _configured_keys()) +
                                      " [ref " + ref + "]");
}

std::string _quoted(const std::string& text, std::size_t cut) {
  return app::compat::text::slice(_scrub_keys(text, _configured_keys()), 0, static_cast<std::ptrdiff_t>(cut));
}

std::string _error_detail(const std::string& body) {
  try {
    Json parsed = app::compat::json::loads(body);
    if (parsed.is_object()) {
      auto err = parsed.find("error");
      if (err != parsed.end() && err->is_object()) {
        if (const Json* msg = given(*err, "message")) return as_text(*msg);
      }
    }
  } catch (const std::exception&) {
  }
  return body;
}

std::string _request_id(const net::Response* r) {
  if (!r) return "";
  for (std::string_view name : {"request-id", "x-request-id"}) {
    if (auto v = r->headers.get(name); v && !v->empty()) return *v;
  }
  return "";
}

std::string _usage_line(const Json& usage) {
  std::string out;
  if (!usage.is_object()) return out;
  for (auto it = usage.begin(); it != usage.end(); ++it) {
    if (!out.empty()) out += ' ';
    out += it.key() + "=" + as_text(it.value());
  }
  return out;
}

std::string _usage_line(const LlmUsage& usage) { return _usage_line(to_json(usage)); }

}  // namespace app::llm
