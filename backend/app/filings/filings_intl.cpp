#include "app/filings/filings_intl.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "app/compat/dates.hpp"
#include "app/compat/text.hpp"
#include "app/net/url.hpp"

namespace app::filings_intl {
namespace {

std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

Source src(const char* key, const char* fallback, std::string name, std::string note) {
  const std::string env = std::string("QV_FILINGS_URL_") + key;
  return Source{std::move(name), setting(env.c_str(), fallback), std::move(note)};
}

struct Table {
  std::vector<std::pair<std::string, Market>> rows;  // table order
  std::map<std::string, const Market*> by_suffix;
};

const Table& table() {
  static const Table t = [] {
    Table out;
    const Source euronext = src("EURONEXT", "https://live.euronext.com/en/products/equities/company-news",
                                "Euronext company news",
                                "Euronext's own disclosure feed for its listed companies, results announcements included.");
    const Source nordic = src("NASDAQ_NORDIC", "https://www.nasdaqomxnordic.com/news/companynews",
                              "Nasdaq Nordic company news", "The exchange's own announcement feed for the Nordic markets.");
    auto add = [&](std::initializer_list<const char*> suffixes, const std::string& country, std::vector<Source> sources) {
      for (const char* s : suffixes) out.rows.emplace_back(s, Market{country, sources});
    };
    add({"DE", "F", "BE", "BM", "DU", "HM", "HA", "MU", "SG"}, "Germany",
        {src("BUNDESANZEIGER", "https://www.bundesanzeiger.de/pub/en/start", "Bundesanzeiger",
             "Germany's official gazette \u2014 annual and half-year financial reports are filed here by law."),
         src("UNTERNEHMENSREGISTER", "https://www.unternehmensregister.de/ureg/", "Unternehmensregister",
             "The company register: the same filings, indexed by company rather than by publication.")});
    add({"L"}, "United Kingdom",
        {src("FCA_NSM", "https://register.fca.org.uk/s/search?predefined=NSM", "FCA National Storage Mechanism",
             "The UK's official store of regulated information \u2014 every annual and half-year report a listed company files."),
         src("LSE_RNS", "https://www.londonstockexchange.com/news?tab=news-explorer", "London Stock Exchange \u2014 RNS",
             "The announcement wire itself: results statements appear here at release time.")});
    add({"PA"}, "France",
        {euronext, src("AMF_BDIF", "https://www.amf-france.org/en/search-bdif", "AMF \u2014 BDIF",
                       "The French regulator's database of regulated information.")});
    add({"AS"}, "Netherlands",
        {euronext, src("AFM", "https://www.afm.nl/en/sector/registers", "AFM registers",
                       "The Dutch regulator's registers, regulated information among them.")});
    add({"BR"}, "Belgium", {euronext});
    add({"LS"}, "Portugal", {euronext});
    add({"IR"}, "Ireland", {euronext});
    add({"MI"}, "Italy",
        {src("EMARKET_STORAGE", "https://www.emarketstorage.it/en", "eMarket STORAGE",
             "Italy's authorised storage mechanism for regulated information.")});
    add({"MC"}, "Spain",
        {src("CNMV", "https://www.cnmv.es/portal/consultas/busqueda.aspx", "CNMV",
             "The Spanish regulator: periodic financial reports and other regulated information, by issuer.")});
    add({"SW"}, "Switzerland",
        {src("SIX", "https://www.six-group.com/en/market-data/news-tools/official-notices.html", "SIX \u2014 official notices",
             "SIX Exchange Regulation's notices; ad-hoc releases carry the results.")});
    add({"ST"}, "Sweden", {nordic});
    add({"HE"}, "Finland", {nordic});
    add({"IC"}, "Iceland", {nordic});
    add({"CO"}, "Denmark",
        {nordic, src("FINANSTILSYNET_OAM", "https://www.finanstilsynet.dk/en/oam", "Finanstilsynet OAM",
                     "Denmark's officially appointed mechanism \u2014 the regulated information itself.")});
    add({"OL"}, "Norway",
        {src("OSLO_NEWSWEB", "https://newsweb.oslobors.no/", "Oslo B\u00f8rs NewsWeb",
             "Norway's official storage mechanism and announcement wire in one.")});
    add({"PR"}, "Czechia",
        {src("PSE", "https://www.pse.cz/en/issuers", "Prague Stock Exchange", "The exchange's issuer disclosures.")});
    add({"TO", "V", "CN", "NE"}, "Canada",
        {src("SEDAR", "https://www.sedarplus.ca/landingpage/", "SEDAR+",
             "Canada's filing system \u2014 the EDGAR equivalent: interim and annual financial statements, by issuer.")});
    add({"SA"}, "Brazil",
        {src("CVM_RAD", "https://www.gov.br/cvm/en", "CVM \u2014 RAD",
             "The Brazilian regulator's filing search (ITR quarterly and DFP annual statements).")});
    add({"AX"}, "Australia",
        {src("ASX", "https://www.asx.com.au/markets/trade-our-cash-market/announcements", "ASX announcements",
             "Every price-sensitive announcement, results among them.")});
    add({"HK"}, "Hong Kong",
        {src("HKEXNEWS", "https://www.hkexnews.hk/", "HKEXnews",
             "The exchange's disclosure site \u2014 interim and annual reports in full.")});
    add({"T"}, "Japan",
        {src("EDINET", "https://disclosure2.edinet-fsa.go.jp/", "EDINET",
             "The FSA's filing system: quarterly (\u56db\u534a\u671f\u5831\u544a\u66f8) and annual securities reports."),
         src("TDNET", "https://www.release.tdnet.info/inbs/I_main_00.html", "TDnet",
             "The exchange's timely-disclosure wire, where the results summary (\u6c7a\u7b97\u77ed\u4fe1) appears first.")});
    add({"KS", "KQ"}, "South Korea",
        {src("DART", "https://dart.fss.or.kr/", "DART (English)", "The Korean regulator's electronic disclosure system.")});
    add({"SI"}, "Singapore",
        {src("SGX", "https://www.sgx.com/securities/company-announcements", "SGX company announcements",
             "The exchange's announcement feed, results included.")});
    add({"BO"}, "India",
        {src("BSE", "https://www.bseindia.com/corporates/ann.html", "BSE corporate announcements",
             "Results are filed with the exchange within 45 days of each quarter.")});
    add({"NS"}, "India",
        {src("NSE", "https://www.nseindia.com/companies-listing/corporate-filings-announcements", "NSE corporate filings",
             "Results are filed with the exchange within 45 days of each quarter.")});
    add({"JO"}, "South Africa",
        {src("JSE_SENS", "https://www.jse.co.za/news/market-data/sens", "JSE SENS",
             "The Stock Exchange News Service \u2014 where results are published.")});
    for (const auto& [suffix, market] : out.rows) out.by_suffix[suffix] = &market;
    return out;
  }();
  return t;
}

const std::set<std::string>& forms() {
  static const std::set<std::string> f = {
      "ab",   "ag",   "and",   "as",      "asa",  "a/s",     "b.v.", "bv",  "co",   "co.",  "company", "corp",
      "corp.", "corporation", "gmbh", "group", "holding", "holdings", "inc", "inc.", "kgaa", "limited", "ltd", "ltd.",
      "n.v.", "nv",   "oyj",   "plc",     "s.a.", "s.p.a.",  "sa",   "sas", "se",   "spa",  "the",     "&"};
  return f;
}

std::string web_search_base() {
  static const std::string base = [] {
    std::string b = setting("QV_WEB_SEARCH_URL", "https://duckduckgo.com");
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
  }();
  return base;
}

// The first ten characters of `date` as an ISO 8601 day.
std::optional<compat::dates::Date> day_of(std::string_view date) {
  return compat::dates::parse_iso8601_date(compat::text::slice(date, 0, 10));
}

bool word_char(char32_t c) {
  if (c == U'_' || c == U'&' || c == U'.' || c == U'/') return true;
  std::u32string one(1, c);
  return compat::text::isalnum(compat::text::to_utf8(one));
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// HTML form encoding: a space as "+", every byte but letters, digits and "_.-~" as %XX.
std::string form_encode(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      net::percent_encode_to(out, text.substr(start, i - start));
      if (i < text.size()) out += '+';
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

const Market* market_for(std::string_view symbol) {
  const std::size_t dot = symbol.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string suffix = compat::text::upper(symbol.substr(dot + 1));
  const auto& t = table();
  auto it = t.by_suffix.find(suffix);
  return it == t.by_suffix.end() ? nullptr : it->second;
}

bool is_us(std::string_view symbol) { return symbol.find('.') == std::string_view::npos; }

std::string _domain(const std::optional<std::string>& website) {
  if (!website || website->empty()) return "";
  std::string text = website->find("//") != std::string::npos ? *website : "https://" + *website;
  // The scheme, then "//" and the network location up to the path, query or fragment.
  std::size_t i = 0;
  if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
    std::size_t j = 1;
    while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '+' || text[j] == '-' || text[j] == '.')) ++j;
    if (j < text.size() && text[j] == ':') i = j + 1;
  }
  if (text.compare(i, 2, "//") != 0) return "";
  const std::size_t start = i + 2;
  const std::size_t end = text.find_first_of("/?#", start);
  std::string host = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  return host;
}

std::string search_url(std::string_view name, std::string_view date, const std::optional<std::string>& website) {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  std::string when;
  if (auto d = day_of(date)) {
    when = std::string(" ") + kMonths[static_cast<unsigned>(d->month()) - 1] + " " +
           std::to_string(static_cast<int>(d->year()));
  }
  const std::string site = _domain(website);
  std::string q = "\"" + std::string(name) + "\" quarterly report" + when + " filetype:pdf";
  if (!site.empty()) q += " site:" + site;
  return web_search_base() + "/?q=" + form_encode(q);
}

bool _in_window(const std::optional<std::string>& iso, std::chrono::year_month_day day, int days) {
  if (!iso || iso->size() < 10) return false;
  const std::string& s = *iso;
  for (int k : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!ascii_digit(s[static_cast<std::size_t>(k)])) return false;
  }
  if (s[4] != '-' || s[7] != '-') return false;
  const auto d = compat::dates::parse_iso_date(std::string_view(s).substr(0, 10));
  if (!d) return false;
  const auto diff = (std::chrono::sys_days(*d) - std::chrono::sys_days(day)).count();
  return std::abs(diff) <= days;
}

std::vector<std::string> _name_tokens(std::string_view name, std::string_view symbol) {
  const std::u32string low = compat::text::to_u32(compat::text::lower(name));
  std::vector<std::string> words;
  std::u32string cur;
  for (char32_t c : low) {
    if (word_char(c)) {
      cur += c;
    } else if (!cur.empty()) {
      words.push_back(compat::text::to_utf8(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(compat::text::to_utf8(cur));
  std::vector<std::string> out;
  for (auto& w : words) {
    if (!forms().count(w) && compat::text::length(w) > 2) out.push_back(std::move(w));
  }
  const std::size_t dot = symbol.find('.');
  const std::string root = compat::text::lower(symbol.substr(0, dot));
  if (compat::text::length(root) >= 3 && std::find(out.begin(), out.end(), root) == out.end()) out.push_back(root);
  return out;
}

Json coverage(const Json& news, std::string_view date, int days, int limit, std::string_view name, std::string_view symbol) {
  const auto day = day_of(date);
  if (!day) throw std::invalid_argument("Invalid isoformat string: '" + compat::text::slice(date, 0, 10) + "'");
  auto text_of = [](const Json& item, const char* key) -> std::optional<std::string> {
    if (!item.is_object()) return std::nullopt;
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::vector<const Json*> hits;
  if (news.is_array()) {
    for (const Json& item : news) {
      if (_in_window(text_of(item, "date"), *day, days)) hits.push_back(&item);
    }
  }
  std::vector<std::string> tokens;
  if (!name.empty() || !symbol.empty()) tokens = _name_tokens(name, symbol);
  if (!tokens.empty()) {
    std::vector<const Json*> kept;
    for (const Json* item : hits) {
      const std::string title = compat::text::lower(text_of(*item, "title").value_or(""));
      for (const auto& t : tokens) {
        if (title.find(t) != std::string::npos) {
          kept.push_back(item);
          break;
        }
      }
    }
    hits = std::move(kept);
  }
  std::stable_sort(hits.begin(), hits.end(), [&](const Json* a, const Json* b) {
    return text_of(*a, "date").value_or("") > text_of(*b, "date").value_or("");
  });
  if (limit < 0) limit = 0;
  if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));
  Json out = Json::array();
  for (const Json* item : hits) {
    const auto title = text_of(*item, "title");
    if (!title || title->empty()) continue;
    Json c = Json::object();
    c["title"] = *title;
    const auto pub = text_of(*item, "publisher");
    c["publisher"] = pub.value_or("");
    c["date"] = item->at("date");
    c["url"] = item->contains("url") ? item->at("url") : Json(nullptr);
    out.push_back(std::move(c));
  }
  return out;
}

Json sources_for(std::string_view symbol, std::string_view name, std::string_view date,
                 const std::optional<std::string>& website) {
  const Market* m = market_for(symbol);
  Json sources = Json::array();
  auto put = [&](const std::string& n, const std::string& u, const std::string& note) {
    Json s = Json::object();
    s["name"] = n;
    s["url"] = u;
    s["note"] = note;
    sources.push_back(std::move(s));
  };
  if (m) {
    for (const auto& s : m->sources) put(s.name, s.url, s.note);
  }
  if (website && !website->empty()) {
    put("The company's own site", *website, "Its investor-relations pages carry the report and the presentation, usually as PDFs.");
  }
  const bool own = !_domain(website).empty();
  put("Search the web for the report", search_url(name, date, website),
      std::string("A prepared search for the document itself") + (own ? ", restricted to the company's own domain." : "."));
  Json out = Json::object();
  out["country"] = m ? Json(m->country) : Json(nullptr);
  out["sources"] = std::move(sources);
  return out;
}

std::vector<std::string> _suffixes() {
  std::vector<std::string> out;
  for (const auto& [s, m] : table().rows) out.push_back(s);
  return out;
}

}  // namespace app::filings_intl
