#include "app/llm/endings.hpp"

#include <algorithm>

#include "app/compat/text.hpp"
#include "app/llm/faults.hpp"

namespace app::llm {

namespace {

bool in(const Stop& s, const auto& set) {
  return s && std::find(set.begin(), set.end(), *s) != set.end();
}

Json with_stop(const Stop& stop_reason, const Json& detail) {
  Json fields = Json::object();
  fields["stop"] = stop_reason ? Json(*stop_reason) : Json(nullptr);
  if (detail.is_object())
    for (auto it = detail.begin(); it != detail.end(); ++it) fields[it.key()] = it.value();
  return fields;
}

}  // namespace

std::optional<std::string> _ending_kind(bool had_text, const Stop& stop_reason) {
  if (in(stop_reason, _DECLINED_STOPS)) return "declined";
  if (in(stop_reason, _CUT_OFF_STOPS)) return "cut_off";
  if (had_text) return std::nullopt;
  return "empty";
}

Stop _responses_stop(const Stop& status, const Stop& incomplete_reason, bool refused, bool had_text) {
  if (refused && !had_text) return "refusal";
  if (incomplete_reason && *incomplete_reason == "max_output_tokens") return "length";
  if (incomplete_reason && !incomplete_reason->empty()) return incomplete_reason;
  return status;
}

std::string _finish_tail(bool had_text, const Stop& stop_reason, const Json& where, const Json& detail) {
  auto kind = _ending_kind(had_text, stop_reason);
  if (kind && !where.is_null()) _turn_fault(*kind, where, with_stop(stop_reason, detail));
  const std::string sep = had_text ? "\n\n" : "";
  if (!kind) return "";
  if (*kind == "declined") return sep + std::string(DECLINED_TEXT);
  if (*kind == "cut_off") return sep + std::string(CUT_OFF_MARK);
  return std::string(EMPTY_TEXT);
}

std::string _finish_text(const std::string& text, const Stop& stop_reason, const Json& where, const Json& detail) {
  const bool had = !app::compat::text::strip_view(text).empty();
  std::string body = had ? app::compat::text::rstrip(text) : "";
  Json fields = Json::object();
  fields["textChars"] = static_cast<std::int64_t>(app::compat::text::length(text));
  if (detail.is_object())
    for (auto it = detail.begin(); it != detail.end(); ++it) fields[it.key()] = it.value();
  return body + _finish_tail(had, stop_reason, where, fields);
}

void _record_ending(bool had_text, const Stop& stop_reason, const Json& where, const Json& detail) {
  if (auto kind = _ending_kind(had_text, stop_reason)) _turn_fault(*kind, where, with_stop(stop_reason, detail));
}

app::web::HttpError _unfinished(const Json& where, const Json& detail) {
  return _provider_failed(where, "unfinished_stream", nullptr, std::string(UNFINISHED_STREAM), detail);
}

std::pair<std::string, std::optional<std::string>> split_finish(const std::optional<std::string>& text) {
  std::string body = app::compat::text::strip(text.value_or(""));
  for (const auto& [note, kind] : _FINISH_MARKS) {
    if (body == note) return {"", std::string(kind)};
    if (kind == "empty") continue;
    const std::string tail = "\n\n" + std::string(note);
    if (body.size() >= tail.size() && body.compare(body.size() - tail.size(), tail.size(), tail) == 0) {
      return {app::compat::text::rstrip(std::string_view(body).substr(0, body.size() - note.size())),
              std::string(kind)};
    }
  }
  if (!body.empty()) return {body, std::nullopt};
  return {"", "empty"};
}

}  // namespace app::llm
