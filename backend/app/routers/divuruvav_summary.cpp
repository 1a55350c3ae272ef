// The portfolio summary and the build progress the front end polls while a portfolio is built.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "app/asset_categories.hpp"
#include "app/divuruvav/analytics_holdings.hpp"
#include "app/divuruvav/analytics_risk.hpp"
#include "app/divuruvav/views.hpp"
#include "app/routers/divuruvav_api.hpp"
#include "app/store/accounts.hpp"
#include "app/store/settings.hpp"

namespace app::routers::divuruvav_api {

namespace {

constexpr std::size_t CATEGORY_MAX = asset_categories::CATEGORY_MAX;
constexpr const char* OTHER = asset_categories::OTHER;

std::string collapse(const std::string& s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

std::size_t code_points(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The owner's effective categories: those recorded on the assets, overlaid by the saved map.
Json owner_categories() {
  Json map = asset_categories::resolved_categories();
  const Json doc = store::load_settings();
  if (doc.is_object()) {
    auto it = doc.find("holdingCategories");
    if (it != doc.end() && it->is_object()) {
      for (auto e = it->begin(); e != it->end(); ++e) {
        if (e.key().empty() || !e.value().is_string()) continue;
        std::string v = collapse(e.value().get<std::string>());
        if (code_points(v) > CATEGORY_MAX) continue;
        map[e.key()] = v.empty() ? std::string(OTHER) : v;
      }
    }
  }
  return map;
}

Json empty_status() { return Json{{"pending", false}, {"done", 0}, {"total", 0}}; }

Json default_summary(const Json& s, const EnginePtr&) {
  const Json categories = owner_categories();
  Json out = Json::object();
  for (auto it = s.begin(); it != s.end(); ++it) {
    if (it.key() != "holdings" || !it->is_array()) {
      out[it.key()] = *it;
      continue;
    }
    Json rows = Json::array();
    for (const Json& h : *it) {
      Json row = h;
      if (row.is_object()) {
        auto c = categories.find(holding_key(h));
        row["category"] = c != categories.end() && c->is_string() ? *c : Json(OTHER);
        row["sector"] = nullptr;
      }
      rows.push_back(std::move(row));
    }
    out["holdings"] = std::move(rows);
  }
  out["holdingCategories"] = categories;
  out["categorySuggestions"] = Json::array();
  out["categoryStatus"] = empty_status();
  return out;
}

std::mutex& hc_m() {
  static std::mutex m;
  return m;
}
HoldingClassification& hc_v() {
  static HoldingClassification hc;
  return hc;
}
HoldingClassification classification() {
  std::lock_guard g(hc_m());
  HoldingClassification hc = hc_v();
  if (!hc.summary) hc.summary = default_summary;
  if (!hc.schedule) hc.schedule = [](const EnginePtr&, const Json&) {};
  return hc;
}

// The engine's summary page with the per-holding risk and drawdown figures of the analytics.
Json engine_summary(Engine& e) {
  divuruvav::views::Neighbours nb;
  nb.holdings_risk = [&e](const Engine&, const divuruvav::Snapshot&) { return *divuruvav::holdings_risk(e); };
  nb.holdings_drawdowns = [&e](const Engine&, const divuruvav::Snapshot&, int days) {
    return *divuruvav::holdings_drawdowns(e, days);
  };
  return divuruvav::views::summary(e, nb);
}

// Accounts with a row on or before the engine's last day: a component's trade or a cash row.
std::set<std::string> open_accounts(const Engine& e) {
  std::set<std::string> open;
  const auto snap = e.state();
  for (const auto& [ck, c] : snap->components)
    if (!c->txs.empty()) open.insert(ck.first);
  for (const auto* t : snap->cash_rows_all) open.insert(t->source);
  return open;
}

}  // namespace

void set_holding_classification(HoldingClassification hc) {
  std::lock_guard g(hc_m());
  hc_v() = std::move(hc);
}

std::string holding_key(const Json& row) {
  for (const char* field : {"key", "symbol"}) {
    auto it = row.find(field);
    if (it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  auto it = row.find("name");
  if (it != row.end() && it->is_string()) return it->get<std::string>();
  return {};
}

Json day_summary(Engine& e) {
  Json s = engine_summary(e);
  const std::set<std::string> open = open_accounts(e);
  for (const char* field : {"bySource", "bySourceDayChange", "sourceStats", "cashBySource"}) {
    auto it = s.find(field);
    if (it == s.end() || !it->is_object()) continue;
    Json kept = Json::object();
    for (auto a = it->begin(); a != it->end(); ++a)
      if (open.count(a.key())) kept[a.key()] = a.value();
    *it = std::move(kept);
  }
  auto others = s.find("otherAssets");
  if (others != s.end() && others->is_array()) {
    const auto snap = e.state();
    std::set<std::string> held;  // manual assets with a transaction by the day
    const std::string prefix(divuruvav::MANUAL);
    for (const auto& [ck, c] : snap->components)
      if (ck.second.rfind(prefix, 0) == 0 && !c->txs.empty()) held.insert(ck.second.substr(prefix.size()));
    Json kept = Json::array();
    for (const Json& o : *others) {
      const bool cash = o.value("cash", false);
      const auto id = o.find("id");
      if (cash || (id != o.end() && id->is_string() && held.count(id->get<std::string>()))) kept.push_back(o);
    }
    *others = std::move(kept);
  }
  return s;
}

Json divuruvav_build_status() { return build_status_now(); }

Json divuruvav_summary(const std::optional<std::string>& asOf) {
  EnginePtr e;
  Answer base;
  const bool past = with_as_of(asOf, [&](const std::optional<divuruvav::Day>& day) {
    e = engines::_engine();
    if (day) {
      base = share(day_summary(*e));
      return true;
    }
    // Stored by the modules that memoise the summary; never stored here, so a summary computed
    // while holdings are still being classified or priced is not kept.
    auto hit = engines::_memo_peek(e, memo_key("summary"));
    base = hit ? *hit : share(engine_summary(*e));
    return false;
  });
  const HoldingClassification hc = classification();
  if (!past) {
    auto rows = base->find("holdings");
    hc.schedule(e, rows != base->end() ? *rows : Json::array());
  }
  Json out = hc.summary(*base, past ? nullptr : e);
  out["accountNames"] = store::account_names();
  out["accountPlatforms"] = store::account_platforms();
  return out;
}

void add_summary_routes(web::Router& r) {
  // Polled during builds: answered on the thread that read the request, never waiting on a build.
  r.get("/api/divuruvav/build-status", [](web::Request&) { return respond(divuruvav_build_status()); },
        "divuruvav_build_status");
  heavy(r.get("/api/divuruvav/summary", [](web::Request& req) { return respond(divuruvav_summary(as_of_param(req))); },
              "divuruvav_summary"));
}

}  // namespace app::routers::divuruvav_api
