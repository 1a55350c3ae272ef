#include "app/store/trade_prefs.hpp"

#include <cmath>

#include "app/compat/text.hpp"
#include "app/store/settings.hpp"
#include "app/store/values.hpp"

namespace app::store {

namespace {

// A stored value that is truthy but no object (a damaged document) reads as nothing stored.
Json stored_object(const Json& doc, const char* key) {
  Json v = values::object_or_empty(doc, key);
  return v.is_object() ? v : Json::object();
}

Json class_group(const Json& targets) {
  if (targets.contains("classes")) return _clamped_target_group(targets["classes"], false);
  return DEFAULT_CLASS_TARGETS();
}

}  // namespace

const std::vector<std::string>& TRADE_WEIGHT_KEYS() {
  static const std::vector<std::string> l = {"valuation", "fairValue", "analystUpside", "momentum",
                                             "drawdown",  "quality",   "dividend",      "group_consensus"};
  return l;
}

const Json& DEFAULT_TRADE_WEIGHTS() {
  static const Json d = Json{{"valuation", 20}, {"fairValue", 20}, {"analystUpside", 0}, {"momentum", 20},
                             {"drawdown", 0},   {"quality", 40},   {"dividend", 0},      {"group_consensus", 0}};
  return d;
}

const std::vector<std::string>& TRADE_SOURCE_MODES() {
  static const std::vector<std::string> l = {"owned+favourites", "owned", "favourites"};
  return l;
}

const Json& DEFAULT_TRADE_SOURCE() {
  static const Json d = Json{{"mode", "owned+favourites"}, {"listId", nullptr}};
  return d;
}

const Json& DEFAULT_CLASS_TARGETS() {
  static const Json d = Json{{"Equities", 60.0}, {"Bonds", 25.0}, {"Gold & commodities", 10.0}, {"Cash", 5.0}};
  return d;
}

Json _clamped_trade_weights(const Json& w) {
  Json out = Json::object();
  for (const auto& key : TRADE_WEIGHT_KEYS()) {
    auto v = values::as_double(values::get(w, key));
    std::int64_t n = (v && std::isfinite(*v)) ? values::trunc_int(*v) : DEFAULT_TRADE_WEIGHTS()[key].get<std::int64_t>();
    out[key] = std::max<std::int64_t>(0, std::min<std::int64_t>(100, n));
  }
  return out;
}

Json _clamped_trade_source(const Json& src) {
  Json out = Json::object();
  const Json& mode = values::get(src, "mode");
  const auto& modes = TRADE_SOURCE_MODES();
  out["mode"] = (mode.is_string() && std::find(modes.begin(), modes.end(), mode.get<std::string>()) != modes.end())
                    ? mode
                    : DEFAULT_TRADE_SOURCE()["mode"];
  const Json& raw = values::get(src, "listId");
  std::optional<std::int64_t> id;
  if (raw.is_number_integer() || raw.is_number_unsigned()) {
    id = values::trunc_int(*values::as_double(raw));
    if (raw.is_number_integer()) id = raw.get<std::int64_t>();
  } else if (raw.is_number_float()) {
    double d = raw.get<double>();
    if (std::isfinite(d)) id = values::trunc_int(d);
  } else if (raw.is_string()) {
    id = values::int_text(raw);
  }
  out["listId"] = (id && *id > 0) ? Json(*id) : Json();
  return out;
}

Json _clamped_target_group(const Json& raw, bool upper) {
  Json out = Json::object();
  if (!values::truthy(raw) || !raw.is_object()) return out;
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    auto v = values::as_double(it.value());
    if (!v) continue;
    double pct = values::clamp(*v, 0, 100);
    std::string label = app::compat::text::strip(it.key());
    if (label.empty()) continue;
    if (upper) label = app::compat::text::upper(label);
    out[label] = values::round2(pct);
  }
  return out;
}

Json trade_weights() { return _clamped_trade_weights(stored_object(load_settings(), "tradeWeights")); }

Json trade_source() { return _clamped_trade_source(stored_object(load_settings(), "tradeSource")); }

Json trade_targets() {
  const Json saved = stored_object(load_settings(), "tradeTargets");
  Json out = Json::object();
  out["assets"] = _clamped_target_group(values::get(saved, "assets"), true);
  out["sectors"] = _clamped_target_group(values::get(saved, "sectors"), false);
  out["classes"] = class_group(saved);
  return out;
}

Json trade_class_targets() { return class_group(stored_object(load_settings(), "tradeTargets")); }

}  // namespace app::store
