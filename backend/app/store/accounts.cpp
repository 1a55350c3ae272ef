#include "app/store/accounts.hpp"

#include <algorithm>
#include <stdexcept>

#include "app/compat/text.hpp"
#include "app/db/db.hpp"
#include "app/instruments/asset_groups.hpp"
#include "app/store/assets.hpp"
#include "app/store/owner.hpp"
#include "app/imports/import_stats.hpp"
#include "app/store/settings.hpp"
#include "app/store/sources.hpp"
#include "app/store/values.hpp"

namespace app::store {

namespace text = app::compat::text;

namespace {

std::string join_words(std::string_view s) {
  std::string out;
  for (const auto& w : text::split(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Stored names as the writer starts from them: text keys and text values, blanks included.
Json stored_names(const Json& doc) {
  Json out = Json::object();
  const Json& v = values::get(doc, "accountNames");
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value();
  return out;
}

// label[:n] where the platform part of "<platform>_api[_<digits>]" must be as short as possible.
std::optional<std::string> connector_platform(const std::string& label) {
  const std::u32string u = text::to_u32(label);
  const std::u32string api = U"_api";
  for (std::size_t i = 1; i + api.size() <= u.size(); ++i) {
    if (u[i - 1] == U'\n') return std::nullopt;  // "." of the pattern stops at a line feed
    if (u.compare(i, api.size(), api) != 0) continue;
    std::u32string tail = u.substr(i + api.size());
    if (!tail.empty() && tail.back() == U'\n') tail.pop_back();  // "$" also matches before a final "\n"
    bool ok = tail.empty() ||
              (tail.size() > 1 && tail[0] == U'_' && text::isdecimal(text::to_utf8(tail.substr(1))));
    if (ok) return text::to_utf8(u.substr(0, i));
  }
  return std::nullopt;
}

}  // namespace

std::string clean_account_name(const Json& raw) {
  std::string s = raw.is_null() ? std::string() : (raw.is_string() ? raw.get<std::string>() : values::text_form(raw));
  for (char& c : s)
    if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7F) c = ' ';
  std::string joined = join_words(s);
  std::string cut = text::rstrip(text::prefix(joined, ACCOUNT_NAME_MAX));
  if (cut.empty()) throw std::invalid_argument("An account name can't be empty.");
  return cut;
}

Json account_names() {
  const Json doc = load_settings();
  Json names = Json::object();
  const Json& v = values::get(doc, "accountNames");
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.value().is_string() && !text::strip(it.value().get<std::string>()).empty())
        names[it.key()] = it.value();
  }
  const auto manual = load_manual_assets();
  const auto market = load_market_assets();
  namespace groups = app::asset_groups;
  for (const auto& name : groups::ordered(manual, "manual")) names[groups::label_for(name)] = name;
  for (const auto& name : groups::ordered(market, "market")) names[groups::label_for(name)] = name;
  return names;
}

Json set_account_names(const Json& changes) {
  sources_write_lock hold;
  if (!changes.is_object() || changes.empty()) return account_names();
  // Every name is cleaned before anything changes, so a refused name leaves all names as they were.
  std::vector<std::pair<std::string, std::optional<std::string>>> cleaned;
  for (auto it = changes.begin(); it != changes.end(); ++it)
    cleaned.emplace_back(it.key(), it.value().is_null() ? std::nullopt
                                                        : std::optional<std::string>(clean_account_name(it.value())));
  update_settings([&](Json& doc) {
    Json names = stored_names(doc);
    for (const auto& [label, name] : cleaned) {
      if (name)
        names[label] = *name;
      else
        names.erase(label);
    }
    if (names.empty())
      doc.erase("accountNames");
    else
      doc["accountNames"] = std::move(names);
  });
  return account_names();
}

void forget_account_names(const std::vector<std::string>& labels) {
  const Json current = account_names();
  if (std::none_of(labels.begin(), labels.end(), [&](const auto& l) { return current.contains(l); })) return;
  Json changes = Json::object();
  for (const auto& l : labels) changes[l] = nullptr;
  set_account_names(changes);
}

std::vector<Json> named_sources() {
  const Json names = account_names();
  std::vector<Json> out;
  for (auto& rec : load_sources()) {
    const Json& kind = values::get(rec, "kind");
    if (kind.is_string() && is_synthetic_kind(kind.get<std::string>())) continue;
    const Json& label = values::get(rec, "label");
    if (label.is_string() && names.contains(label.get<std::string>()))
      rec["name"] = names[label.get<std::string>()];
    out.push_back(std::move(rec));
  }
  return out;
}

std::string default_api_account_name(const std::optional<std::string>& provider, std::int64_t same_provider,
                                     const std::vector<std::string>& taken) {
  std::vector<std::string> used;
  for (const auto& t : taken) used.push_back(text::casefold(t));
  std::int64_t n = std::max<std::int64_t>(same_provider + 1, 1);
  std::string base = provider ? join_words(*provider) : std::string();
  if (base.empty()) base = "Account";
  std::string candidate;
  for (;; ++n) {
    candidate = base + " API " + std::to_string(n);
    if (std::find(used.begin(), used.end(), text::casefold(candidate)) == used.end()) break;
  }
  return clean_account_name(candidate);
}

std::string unique_source_label(const std::string& stem) {
  std::vector<std::string> labels;
  for (const auto& rec : load_sources()) {
    const Json& l = values::get(rec, "label");
    if (l.is_string()) labels.push_back(l.get<std::string>());
  }
  auto taken = [&](const std::string& l) { return std::find(labels.begin(), labels.end(), l) != labels.end(); };
  if (!taken(stem)) return stem;
  for (std::int64_t n = 2;; ++n) {
    std::string candidate = stem + "_" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

std::optional<std::string> platform_of(const std::string& label, const std::optional<std::string>& kind) {
  if (!kind || kind->empty() || is_synthetic_kind(*kind)) return std::nullopt;
  std::string raw;
  std::string known;
  if (*kind == "snaptrade") {
    const std::string prefix = "snaptrade_";
    if (label.rfind(prefix, 0) == 0) {
      std::string rest = label.substr(prefix.size());
      auto cut = rest.rfind('_');
      if (cut != std::string::npos) raw = rest.substr(0, cut);
    }
    known = app::import_stats::platform_slug(raw);
  } else if (*kind == "connector") {
    raw = connector_platform(label).value_or("");
    known = app::import_stats::platform_for_exchange(raw);
  } else {
    raw = *kind;
    known = app::import_stats::platform_for_kind(*kind);
  }
  if (raw.empty()) return std::nullopt;
  return known != app::import_stats::OTHER ? known : raw;
}

Json account_platforms() {
  const std::string sid = _owner_sid();
  auto rows = app::db::with_session(
      [&](app::db::Session& s) { return s.query("SELECT label, kind FROM sources WHERE owner_sid = ?", {sid}); });
  Json out = Json::object();
  for (const auto& r : rows) {
    std::string label = r.get<std::string>(0);
    if (auto p = platform_of(label, r.get<std::string>(1))) out[label] = *p;
  }
  return out;
}

}  // namespace app::store
