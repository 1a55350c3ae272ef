// The portfolio summary and the build progress the front end polls while a portfolio is built.
#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "app/portfolio/asof.hpp"
#include "app/instruments/asset_categories.hpp"
#include "app/divuruvav/analytics_holdings.hpp"
#include "app/divuruvav/analytics_risk.hpp"
#include "app/divuruvav/views.hpp"
#include "app/routers/divuruvav_api.hpp"
#include "app/store/accounts.hpp"
#include "app/store/settings.hpp"
#include "app/web/schema.hpp"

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
  if (!hc.load) hc.load = owner_categories;
  if (!hc.sector) hc.sector = [](const Json&) { return Json(); };
  if (!hc.suggestions) hc.suggestions = [] { return Json::array(); };
  if (!hc.status) hc.status = [](const EnginePtr&) { return empty_status(); };
  if (!hc.schedule) hc.schedule = [](const EnginePtr&, const Json&) {};
  return hc;
}

// The fields the summary adds after the engine's own, in their order.
constexpr std::array<const char*, 5> ADDED{"holdingCategories", "categorySuggestions", "categoryStatus",
                                           "accountNames", "accountPlatforms"};

// One request's view of a summary: the summary it starts from, the engine whose categorisation
// status it shows (none for a past day), and the owner's additions.
struct Decoration {
  Answer base;
  EnginePtr e;
  HoldingClassification hc;
  Json categories;
  Json added;  // the ADDED fields, in order

  Json category_of(const Json& row) const {
    auto c = categories.find(holding_key(row));
    return c != categories.end() && c->is_string() ? *c : Json(asset_categories::OTHER);
  }
};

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

Json engine_summary(Engine& e) {
  divuruvav::views::Neighbours nb;
  nb.holdings_risk = [&e](const Engine&, const divuruvav::Snapshot&) { return *divuruvav::holdings_risk(e); };
  nb.holdings_drawdowns = [&e](const Engine&, const divuruvav::Snapshot&, int days) {
    return *divuruvav::holdings_drawdowns(e, days);
  };
  return divuruvav::views::summary(e, nb);
}

Json divuruvav_build_status() { return build_status_now(); }

namespace {

Decoration decorate(const std::optional<std::string>& asOf) {
  Decoration d;
  d.hc = classification();
  EnginePtr e;
  const bool past = with_as_of(asOf, [&](const std::optional<divuruvav::Day>& day) {
    e = engines::_engine();
    if (day) {
      d.base = share(asof::day_summary(*e));
      return true;
    }
    // The first summary of a built engine is computed once and shared by every later request (and
    // by the modules that read it); the owner's additions are made per request, below. A summary
    // whose engine published again while it was computed is not kept (the memo's epoch rule).
    auto hit = engines::_memo_peek(e, memo_key("summary"));
    d.base = hit ? *hit : engines::_engine_memo(memo_key("summary"), [&] { return share(engine_summary(*e)); });
    return false;
  });
  if (!past) {
    d.e = e;
    static const Json no_rows = Json::array();
    auto rows = d.base->find("holdings");
    d.hc.schedule(e, rows != d.base->end() ? *rows : no_rows);  // both lvalues: no copy of the rows
  }
  d.categories = d.hc.load();
  d.added = Json::object();
  d.added["holdingCategories"] = d.categories;
  d.added["categorySuggestions"] = d.hc.suggestions();
  d.added["categoryStatus"] = d.e ? d.hc.status(d.e) : empty_status();
  d.added["accountNames"] = store::account_names();
  d.added["accountPlatforms"] = store::account_platforms();
  return d;
}

Json as_json(const Decoration& d) {
  Json out = Json::object();
  for (auto it = d.base->begin(); it != d.base->end(); ++it) {
    if (it.key() != "holdings" || !it->is_array()) {
      out[it.key()] = *it;
      continue;
    }
    Json rows = Json::array();
    for (const Json& h : *it) {
      Json row = h;
      if (row.is_object()) {
        row["category"] = d.category_of(h);
        row["sector"] = d.hc.sector(h);
      }
      rows.push_back(std::move(row));
    }
    out["holdings"] = std::move(rows);
  }
  for (auto it = d.added.begin(); it != d.added.end(); ++it) out[it.key()] = *it;
  return out;
}

// The text of a summary cut where the additions go: each top-level field as `"key":value`, and for
// `holdings` each row's text (an object's without its closing brace, to be completed per request).
struct SummaryText {
  struct Field {
    std::string text;        // `"key":value`, or `"holdings":` for the rows
    bool rows = false;
  };
  std::vector<Field> fields;
  struct Row {
    std::string text;        // an object's text without "}", anything else whole
    bool open = false;       // an object whose category and sector are appended
    bool empty = false;      // an empty object ("{" alone)
    const Json* value = nullptr;
  };
  std::vector<Row> rows;
  // A row that already names an added field, or a summary field named like an addition, is
  // overwritten in place by the JSON road: such a summary is written from `as_json` instead.
  bool plain = true;
};

SummaryText cut(const Json& s) {
  SummaryText t;
  for (auto it = s.begin(); it != s.end(); ++it) {
    const std::string key = json_text(Json(it.key())) + ":";
    for (const char* a : ADDED)
      if (it.key() == a) t.plain = false;
    if (it.key() != "holdings" || !it->is_array()) {
      t.fields.push_back({key + json_text(*it), false});
      continue;
    }
    t.fields.push_back({key, true});
    for (const Json& h : *it) {
      SummaryText::Row r;
      r.value = &h;
      r.text = json_text(h);
      if (h.is_object()) {
        if (h.contains("category") || h.contains("sector")) t.plain = false;
        r.open = true;
        r.empty = h.empty();
        r.text.pop_back();
      }
      t.rows.push_back(std::move(r));
    }
  }
  return t;
}

// Cuts of stored summaries, one per live stored summary object.
std::mutex& cuts_m() {
  static std::mutex m;
  return m;
}
std::map<const Json*, std::pair<std::weak_ptr<const Json>, std::shared_ptr<const SummaryText>>>& cuts() {
  static std::map<const Json*, std::pair<std::weak_ptr<const Json>, std::shared_ptr<const SummaryText>>> m;
  return m;
}
std::shared_ptr<const SummaryText> cut_of(const Answer& base, bool shared) {
  if (!shared) return std::make_shared<const SummaryText>(cut(*base));
  {
    std::lock_guard g(cuts_m());
    auto it = cuts().find(base.get());
    if (it != cuts().end() && it->second.first.lock() == base) return it->second.second;
  }
  auto t = std::make_shared<const SummaryText>(cut(*base));
  std::lock_guard g(cuts_m());
  std::erase_if(cuts(), [](const auto& kv) { return kv.second.first.expired(); });
  cuts()[base.get()] = {base, t};
  return t;
}

std::string as_text(const Decoration& d, const SummaryText& t) {
  std::size_t size = 64;
  for (const auto& f : t.fields) size += f.text.size() + 1;
  for (const auto& r : t.rows) size += r.text.size() + 48;
  std::string out;
  out.reserve(size);
  out += '{';
  bool first = true;
  auto field = [&](const std::string& text) {
    if (!first) out += ',';
    first = false;
    out += text;
  };
  for (const auto& f : t.fields) {
    field(f.text);
    if (!f.rows) continue;
    out += '[';
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
      const auto& r = t.rows[i];
      if (i) out += ',';
      out += r.text;
      if (!r.open) continue;
      out += r.empty ? "\"category\":" : ",\"category\":";
      out += json_text(d.category_of(*r.value));
      out += ",\"sector\":";
      out += json_text(d.hc.sector(*r.value));
      out += '}';
    }
    out += ']';
  }
  for (auto it = d.added.begin(); it != d.added.end(); ++it) field(json_text(Json(it.key())) + ":" + json_text(*it));
  out += '}';
  return out;
}

}  // namespace

Json divuruvav_summary(const std::optional<std::string>& asOf) { return as_json(decorate(asOf)); }

web::Response summary_response(const std::optional<std::string>& asOf) {
  const Decoration d = decorate(asOf);
  // A summary held by the memo (or by anyone else) outlives this request: its cut is kept.
  const bool shared = d.base.use_count() > 1;
  auto t = cut_of(d.base, shared);
  if (!t->plain) return respond(as_json(d));
  return web::Response(200, as_text(d, *t), "application/json");
}

void add_summary_routes(web::Router& r) {
  // Polled during builds: answered on the thread that read the request, never waiting on a build.
  namespace sch = web::schema;
  r.get("/api/divuruvav/build-status", [](web::Request&) { return respond(divuruvav_build_status()); },
        "divuruvav_build_status")
      .answers(sch::object(
          {{"building", sch::boolean()},
           {"phase", sch::string()},
           {"done", sch::integer()},
           {"total", sch::integer()},
           {"accounts", sch::map_of(sch::map_of(sch::any()))},
           {"elapsed", sch::described(sch::nullable(sch::number()),
                                      "seconds: of the running build, else of the last one; null before any build")},
           {"stage", sch::string()},
           {"detail", sch::nullable(sch::string())}}));
  with_as_of_param(heavy(r.get("/api/divuruvav/summary",
                               [](web::Request& req) { return summary_response(as_of_param(req)); },
                               "divuruvav_summary")))
      .answers(sch::object({{"holdings", sch::array(sch::map_of(sch::any()))},
                            {"totalEur", sch::number()},
                            {"warnings", sch::array(sch::string())}}));
}

}  // namespace app::routers::divuruvav_api
