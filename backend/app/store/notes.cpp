#include "app/store/notes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/compat/text.hpp"
#include "app/store/settings.hpp"
#include "app/store/values.hpp"

namespace app::store {

namespace text = app::compat::text;

namespace detail {
std::optional<std::string> truthy_text(const Json& item, const char* key) {
  const Json& v = values::get(item, key);
  if (!values::truthy(v)) return std::nullopt;
  return values::text_form(v);
}
}  // namespace detail

namespace {

std::optional<std::string> stamp(const Json& raw) {
  if (raw.is_null()) return std::nullopt;
  std::string s(text::prefix(text::strip(values::text_form(raw)), _TUTORIAL_STAMP_MAX));
  if (s.empty()) return std::nullopt;
  return s;
}

std::int64_t count(const Json& raw) {
  std::optional<std::int64_t> n;
  if (raw.is_number_integer()) {
    n = raw.get<std::int64_t>();
  } else if (raw.is_number_unsigned()) {
    n = values::trunc_int(static_cast<double>(raw.get<std::uint64_t>()));
  } else if (raw.is_number_float()) {
    double d = raw.get<double>();
    if (std::isfinite(d)) n = values::trunc_int(d);
  } else if (raw.is_boolean()) {
    n = raw.get<bool>() ? 1 : 0;
  } else {
    n = values::int_text(raw);
  }
  return n && *n > 0 ? *n : 0;
}

}  // namespace

std::string _note_now() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{now - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

Json _clamped_notes(const Json& notes) {
  const std::string now = _note_now();
  std::vector<Json> out;
  if (notes.is_array()) {
    for (const auto& item : notes) {
      if (!item.is_object()) continue;
      std::string body(text::prefix(text::strip(detail::truthy_text(item, "text").value_or("")), NOTE_TEXT_MAX));
      if (body.empty()) continue;
      std::string created = detail::truthy_text(item, "createdAt").value_or(now);
      std::string id = detail::truthy_text(item, "id").value_or(values::new_short_id());
      std::string updated = detail::truthy_text(item, "updatedAt").value_or(created);
      Json rec = Json::object();
      rec["id"] = id;
      rec["createdAt"] = created;
      rec["updatedAt"] = updated;
      rec["text"] = body;
      out.push_back(std::move(rec));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a["createdAt"].get<std::string>() > b["createdAt"].get<std::string>();
  });
  if (out.size() > NOTES_MAX) out.resize(NOTES_MAX);
  return Json(out);
}

std::vector<Json> load_notes() {
  const Json doc = load_settings();
  Json list = _clamped_notes(values::get(doc, "investingNotes"));
  return std::vector<Json>(list.begin(), list.end());
}

void save_notes(const Json& notes) {
  Json clamped = _clamped_notes(notes);
  update_settings([&](Json& doc) { doc["investingNotes"] = clamped; });
}

Json _clamped_tutorial_progress(const Json& v) {
  Json out = Json::object();
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string id(text::prefix(text::strip(it.key()), 40));
    if (id.empty()) continue;
    const Json entry = it.value().is_object() ? it.value() : Json::object();
    Json rec = Json::object();
    auto started = stamp(values::get(entry, "started"));
    auto finished = stamp(values::get(entry, "finished"));
    rec["started"] = started ? Json(*started) : Json();
    rec["step"] = count(values::get(entry, "step"));
    rec["total"] = count(values::get(entry, "total"));
    rec["finished"] = finished ? Json(*finished) : Json();
    out[id] = std::move(rec);
    if (out.size() >= TUTORIAL_PROGRESS_MAX) break;
  }
  return out;
}

Json tutorial_progress() { return _clamped_tutorial_progress(values::get(load_settings(), "tutorialProgress")); }

}  // namespace app::store
