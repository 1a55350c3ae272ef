#include "app/store/strategy.hpp"

#include "app/compat/text.hpp"
#include "app/store/settings.hpp"
#include "app/store/values.hpp"

namespace app::store {

const Json& STRATEGY_PRESETS() {
  static const Json p = Json{
      {"low",
       "I prioritize capital preservation over growth. Broad diversified index funds and quality dividend payers "
       "should dominate; single-stock positions stay under 5% and crypto under 2%. I avoid speculative growth and "
       "prefer steady compounding with low drawdowns."},
      {"medium",
       "I invest monthly for retirement. Growth-oriented, globally diversified core of index ETFs with individual "
       "stocks as satellites. Drawdowns are acceptable \u2014 time in market beats timing \u2014 and risk should step "
       "down gradually as the horizon shortens."},
      {"high",
       "I actively seek above-market returns and accept volatility. Concentrated convictions in tech and growth are "
       "fine, but risk must be deliberate: every position sized with intent, thesis known, losers cut. Cash is a tool "
       "for opportunities, not a resting place."}};
  return p;
}

const Json& DEFAULT_STRATEGY() {
  static const Json d = Json{{"text", STRATEGY_PRESETS()["medium"]}, {"horizonYears", 10}, {"risk", "medium"}};
  return d;
}

std::optional<std::string> preset_text_for(const std::string& risk) {
  const Json& p = STRATEGY_PRESETS();
  if (!p.contains(risk)) return std::nullopt;
  return p[risk].get<std::string>();
}

bool thesis_follows_risk(const std::optional<std::string>& text) {
  std::string t = text ? app::compat::text::strip(*text) : std::string();
  if (t.empty()) return true;
  for (const auto& [risk, preset] : STRATEGY_PRESETS().items())
    if (preset.get<std::string>() == t) return true;
  return false;
}

Json _active_strategy() {
  const Json doc = load_settings();
  Json stored = values::object_or_empty(doc, "strategy");
  if (!stored.is_object()) stored = Json::object();  // a damaged value reads as nothing stored
  const Json& d = DEFAULT_STRATEGY();

  const Json& risk_v = values::get(stored, "risk");
  Json risk = values::truthy(risk_v) ? risk_v : d["risk"];
  const Json& text_v = values::get(stored, "text");
  std::string text = values::truthy(text_v) ? app::compat::text::strip(values::text_form(text_v)) : std::string();
  if (text.empty()) {
    auto preset = risk.is_string() ? preset_text_for(risk.get<std::string>()) : std::nullopt;
    text = preset ? *preset : d["text"].get<std::string>();
  }
  const Json& h = values::get(stored, "horizonYears");
  Json out = Json::object();
  out["text"] = text;
  out["horizonYears"] = values::truthy(h) ? h : d["horizonYears"];
  out["risk"] = risk;
  return out;
}

}  // namespace app::store
