#include "app/formats/catalogue.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <mutex>
#include <string_view>
#include <typeinfo>

#include "app/compat/text.hpp"
#include "app/formats/avanza.hpp"
#include "app/formats/bitvavo.hpp"
#include "app/formats/bux.hpp"
#include "app/formats/coinbase.hpp"
#include "app/formats/cointracking.hpp"
#include "app/formats/cryptocom.hpp"
#include "app/formats/delta.hpp"
#include "app/formats/directa.hpp"
#include "app/formats/disnat.hpp"
#include "app/formats/etoro.hpp"
#include "app/formats/finpension.hpp"
#include "app/formats/freetrade.hpp"
#include "app/formats/ibkr_statement.hpp"
#include "app/formats/investengine.hpp"
#include "app/formats/investimental.hpp"
#include "app/formats/legacy.hpp"
#include "app/formats/parqet.hpp"
#include "app/formats/patria.hpp"
#include "app/formats/rabobank.hpp"
#include "app/formats/relai.hpp"
#include "app/formats/revolut_crypto.hpp"
#include "app/formats/saxo.hpp"
#include "app/formats/schwab.hpp"
#include "app/formats/swissquote.hpp"
#include "app/formats/traderepublic.hpp"
#include "app/formats/xlsx.hpp"
#include "app/parsers/common.hpp"
#include "app/core/logging.hpp"

namespace app::formats {

namespace {

// Units of the package that register no format and are never loaded by discovery.
constexpr std::string_view NOT_A_FORMAT[] = {"base", "xlsx"};

// Every format unit of the package, by name. A unit lands by adding its line here.
const std::vector<FormatUnit>& package_units() {
  static const std::vector<FormatUnit> units{
      {"legacy", &legacy::register_formats},
      {"avanza", &avanza::register_formats},
      {"bitvavo", &bitvavo::register_formats},
      {"bux", &bux::register_formats},
      {"coinbase", &coinbase::register_formats},
      {"cointracking", &cointracking::register_formats},
      {"cryptocom", &cryptocom::register_formats},
      {"delta", &delta::register_formats},
      {"directa", &directa::register_formats},
      {"disnat", &disnat::register_formats},
      {"etoro", &etoro::register_formats},
      {"finpension", &finpension::register_formats},
      {"freetrade", &freetrade::register_formats},
      {"ibkr_statement", &ibkr_statement::register_formats},
      {"investengine", &investengine::register_formats},
      {"investimental", &investimental::register_formats},
      {"parqet", &parqet::register_formats},
      {"patria", &patria::register_formats},
      {"rabobank", &rabobank::register_formats},
      {"relai", &relai::register_formats},
      {"revolut_crypto", &revolut_crypto::register_formats},
      {"saxo", &saxo::register_formats},
      {"schwab", &schwab::register_formats},
      {"swissquote", &swissquote::register_formats},
      {"traderepublic", &traderepublic::register_formats},
  };
  return units;
}

std::shared_ptr<spdlog::logger> log() { return logging::get("app.formats"); }

std::string describe(const std::exception& e) { return type_name(typeid(e)) + ": " + e.what(); }

template <class Test>
std::optional<std::string> first_accepting(const Registry& r, std::string_view what, Test&& test) {
  for (const auto& f : ordered(r)) {
    try {
      if (test(*f)) return f->id;
    } catch (const std::exception& e) {
      log()->warn("[formats] {}{}{}", f->id, what, describe(e));
    }
  }
  return std::nullopt;
}

std::vector<std::string> sorted_distinct(std::vector<std::string> names) {
  std::vector<std::string> out;
  for (auto& n : names)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(out.size());
  for (auto& n : out) keyed.emplace_back(compat::text::casefold(n), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.clear();
  for (auto& [key, n] : keyed) out.push_back(std::move(n));
  return out;
}

std::string sentence(const std::vector<std::string>& names, std::string_view none, std::string_view tail) {
  if (names.empty()) return std::string(none);
  // "an Avanza", "an eToro", "a Degiro": the article follows the first name's first letter.
  const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(names.front().empty() ? 'x' : names.front()[0])));
  std::string s = std::string_view("aeiou").find(first) != std::string_view::npos ? "an " : "a ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += i + 1 == names.size() ? " or " : ", ";
    s += names[i];
  }
  s += tail;
  return s;
}

}  // namespace

void discover(Registry& into, std::vector<FormatUnit> units, std::vector<std::string>& loaded) {
  std::sort(units.begin(), units.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& u : units) {
    if (u.name.starts_with('_')) continue;
    if (std::find(std::begin(NOT_A_FORMAT), std::end(NOT_A_FORMAT), u.name) != std::end(NOT_A_FORMAT)) continue;
    if (std::find(loaded.begin(), loaded.end(), u.name) != loaded.end()) continue;
    loaded.emplace_back(u.name);
    try {
      u.load(into);
    } catch (const std::exception& e) {
      log()->warn("[formats] {} unavailable: {}", u.name, describe(e));
    }
  }
}

void register_all() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<std::string> loaded;
    // Rows the workbook reader drops for over-long cells count in the running parse, like CSV rows.
    xlsx::set_long_row_sink([](std::int64_t n) { parsers::skip_long_row(static_cast<std::size_t>(n)); });
    // The older formats come first, so a later unit that clashes with them is the one refused.
    legacy::register_formats(registry());
    loaded.emplace_back("legacy");
    discover(registry(), package_units(), loaded);
  });
}

std::vector<std::shared_ptr<const CsvFormat>> ordered(const Registry& r) {
  auto out = r.entries();
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a->priority != b->priority) return a->priority < b->priority;
    return a->id < b->id;
  });
  return out;
}

std::optional<std::string> detect(std::optional<std::string_view> first_line, const Registry& r) {
  const std::string_view line = first_line.value_or(std::string_view{});
  // No format's header is this long: refused before any test reads it.
  if (line.size() > HEADER_MAX) return std::nullopt;
  // Every test that splits the line into names shares one split.
  HeaderScope header(line);
  return first_accepting(r, ".detect failed: ", [&](const CsvFormat& f) { return f.detect(line); });
}

std::optional<std::string> detect_past_preamble(std::string_view text, const Registry& r) {
  text = text.substr(0, PREAMBLE_BYTES);
  std::size_t at = text.find_first_of("\r\n");
  for (std::size_t n = 0; n < PREAMBLE_LINES && at != std::string_view::npos; ++n) {
    at = text.find_first_not_of("\r\n", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = text.find_first_of("\r\n", at);
    // A line cut by the byte bound is no header.
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(at, end - at);
    if (auto id = first_accepting(r, ".detect failed: ",
                                  [&](const CsvFormat& f) { return f.skips_preamble && f.detect(line); }))
      return id;
    at = end;
  }
  return std::nullopt;
}

std::optional<std::string> detect_workbook(const xlsx::Book& book, const Registry& r) {
  return first_accepting(r, ".detect_workbook failed: ", [&](const CsvFormat& f) { return f.detect_workbook(book); });
}

std::shared_ptr<const CsvFormat> get(std::string_view kind, const Registry& r) { return r.find(kind); }

BoundParse parser_for(std::string_view kind, const Registry& r) {
  auto f = r.find(kind);
  if (!f) return {};
  return [f](std::string_view source, std::string_view label, const ParserOptions& options) {
    return f->parse(source, label, options);
  };
}

std::vector<std::pair<std::string, BoundParse>> parser_map(const Registry& r) {
  std::vector<std::pair<std::string, BoundParse>> out;
  for (const auto& f : ordered(r))
    out.emplace_back(f->id, [f](std::string_view source, std::string_view label, const ParserOptions& options) {
      return f->parse(source, label, options);
    });
  return out;
}

std::vector<std::string> kinds(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& f : ordered(r)) out.push_back(f->id);
  return out;
}

std::vector<std::string> options_for(std::string_view kind, const Registry& r) {
  auto f = r.find(kind);
  return f ? f->options : std::vector<std::string>{};
}

ParserOptions parser_options(std::string_view kind, const nlohmann::ordered_json* options, const Registry& r) {
  const auto keys = options_for(kind, r);
  return parsers::options_from(&keys, options);
}

ParserOptions parser_options(std::string_view kind, std::string_view options_text, const Registry& r) {
  return parsers::options_from(options_for(kind, r), options_text);
}

std::vector<PlatformRow> platforms(const Registry& r) {
  std::map<std::string, PlatformRow> rows;
  for (const auto& f : ordered(r)) {
    auto [it, fresh] = rows.try_emplace(f->platform);
    if (fresh) {
      it->second.id = f->platform;
      it->second.label = f->platform_label;
    }
    it->second.kinds.push_back(f->id);
  }
  std::vector<PlatformRow> out;
  for (auto& [id, row] : rows) {
    std::sort(row.kinds.begin(), row.kinds.end());
    out.push_back(std::move(row));
  }
  return out;
}

nlohmann::ordered_json platforms_json(const Registry& r) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : platforms(r)) out.push_back({{"id", p.id}, {"label", p.label}, {"kinds", p.kinds}});
  return out;
}

std::vector<std::pair<std::string, std::string>> labels(const Registry& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : ordered(r)) out.emplace_back(f->id, f->label);
  return out;
}

std::vector<std::string> supported_names(const Registry& r) {
  std::vector<std::string> names;
  for (const auto& f : r.entries()) names.push_back(f->label);
  return sorted_distinct(std::move(names));
}

std::string supported_sentence(const Registry& r) {
  return sentence(supported_names(r), "a supported transactions export", " transactions export");
}

std::vector<std::string> workbook_names(const Registry& r) {
  std::vector<std::string> names;
  for (const auto& f : r.entries())
    if (f->has_workbook_test()) names.push_back(f->label);
  return sorted_distinct(std::move(names));
}

std::string workbook_sentence(const Registry& r) {
  return sentence(workbook_names(r), "a supported spreadsheet export", " export");
}

}  // namespace app::formats
