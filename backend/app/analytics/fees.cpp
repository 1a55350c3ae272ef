#include "app/analytics/fees.hpp"

#include "app/compat/numbers.hpp"
#include "app/instruments/asset_classes.hpp"

namespace app::fees {

namespace {

using compat::numbers::round;

// A number read from an optional row value: missing, null, false or non-numeric count as 0.0.
double amount(const Json& row, const char* key) {
  if (!row.is_object()) return 0.0;
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

std::string text_of(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const Json& metrics_for(const Json& mets, const std::string& sym) {
  static const Json none;
  if (sym.empty() || !mets.is_object()) return none;
  auto it = mets.find(sym);
  return it == mets.end() ? none : *it;
}

}  // namespace

const std::vector<std::pair<std::string, double>>& TER_OVERRIDES() {
  static const std::vector<std::pair<std::string, double>> table{
      {"IWDA", 0.002},  {"SWDA", 0.002},  {"EUNL", 0.002},  {"VWCE", 0.0022}, {"VWRL", 0.0022},
      {"CSPX", 0.0007}, {"SXR8", 0.0007}, {"VUSA", 0.0007}, {"SPY", 0.0009},  {"QQQ", 0.002},
      {"VAGF", 0.001},  {"AGGH", 0.001},  {"AGGU", 0.001},  {"IEAG", 0.0025}, {"VTI", 0.0003},
      {"VOO", 0.0003},  {"AGG", 0.0003},  {"BND", 0.0003},  {"TLT", 0.0015},  {"IEF", 0.0015},
      {"SGLD", 0.0012}, {"IGLN", 0.0012}, {"4GLD", 0.0},    {"IVV", 0.0003},  {"SGOL", 0.0017},
      {"IPRP", 0.004},  {"IWDP", 0.0059}, {"VNQ", 0.0013},  {"IYR", 0.0039},  {"GLD", 0.004},
      {"IAU", 0.0025},  {"GLDM", 0.001}};
  return table;
}

Json _override_ter(std::string_view base_symbol) {
  for (const auto& [base, ter] : TER_OVERRIDES())
    if (base == base_symbol) return ter;
  return nullptr;
}

bool is_fund(const Json& metrics, const std::string& symbol) {
  const std::string qt = asset_classes::quote_type(symbol, metrics.is_null() ? Json() : metrics);
  for (auto t : _FUND_TYPES)
    if (qt == t) return true;
  return false;
}

Json fund_ter(const std::string& symbol, const Json& metrics) {
  const Json m = metrics.is_object() ? metrics : Json::object();
  if (!is_fund(m, symbol)) return nullptr;
  if (auto it = m.find("ter"); it != m.end() && !it->is_null()) return *it;
  return _override_ter(asset_classes::_base_symbol(symbol));
}

Json sleeve_summary(const Json& holdings, const Json& mets) {
  double fund_value = 0.0, covered = 0.0, cost = 0.0;
  int unknown = 0;
  for (const Json& h : holdings) {
    const std::string sym = text_of(h, "symbol");
    const Json& m = metrics_for(mets, sym);
    if (!is_fund(m, sym)) continue;
    const double value = amount(h, "valueEur");
    fund_value += value;
    const Json ter = fund_ter(sym, m);
    if (ter.is_null()) {
      ++unknown;
      continue;
    }
    covered += value;
    cost += value * ter.get<double>();
  }
  if (fund_value <= 0) return nullptr;
  Json out = Json::object();
  out["weightedTer"] = covered > 0 ? Json(round(cost / covered, 6)) : Json(nullptr);
  out["annualCostEur"] = round(cost, 2);
  out["fundValueEur"] = round(fund_value, 2);
  out["unknownTerFunds"] = unknown;
  return out;
}

Json cheaper_line_for(const std::string& sym, const Json& metrics, const Json& value, std::string_view base_currency) {
  if (sym.empty()) return nullptr;
  const Json m = metrics.is_object() && !metrics.empty() ? metrics : Json::object();
  const Json ter_j = fund_ter(sym, m);
  if (ter_j.is_null()) return nullptr;
  const double ter = ter_j.get<double>();
  const double held_value = value.is_number() ? value.get<double>() : 0.0;
  const std::string cls = asset_classes::classify(sym, m);
  const std::string held_base = asset_classes::_base_symbol(sym);
  Json line;
  for (const std::string& cand : asset_classes::gap_shortlist(cls, base_currency)) {
    const std::string base = asset_classes::_base_symbol(cand);
    if (base == held_base) continue;
    const Json alt = _override_ter(base);
    if (alt.is_null()) continue;
    const double alt_ter = alt.get<double>();
    if (ter - alt_ter < CHEAPER_MIN_DIFF) continue;
    const double saving = (ter - alt_ter) * held_value;
    // The new saving is compared unrounded with the kept line's rounded one.
    if (line.is_null() || saving > line["savingEur"].get<double>()) {
      line = Json::object();
      line["held"] = sym;
      line["heldTer"] = ter_j;
      line["alt"] = cand;
      line["altTer"] = alt_ter;
      line["cls"] = cls;
      line["savingEur"] = round(saving, 2);
    }
  }
  return line;
}

Json cheaper_shortlist_line(const Json& holdings, const Json& mets, std::string_view base_currency) {
  Json kept;
  for (const Json& h : holdings) {
    const std::string sym = text_of(h, "symbol");
    Json line = cheaper_line_for(sym, metrics_for(mets, sym), amount(h, "valueEur"), base_currency);
    if (line.is_null()) continue;
    if (kept.is_null() || line["savingEur"].get<double>() > kept["savingEur"].get<double>()) kept = std::move(line);
  }
  return kept;
}

}  // namespace app::fees
