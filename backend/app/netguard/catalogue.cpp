#include "app/netguard/catalogue.hpp"

namespace app::netguard {

const std::vector<Service>& SERVICES() {
  static const std::vector<Service> services = {
      {"quorvella", "Quorvella server",
       "What the desktop takes from the Quorvella server: prices, charts, news, fundamentals and "
       "exchange rates (the shared market-data cache), social features, tax calculations, portfolio "
       "sync, fund consensus and the external-agent relay.",
       "Prices freeze at their last cached values; social features, tax calculations, portfolio "
       "sync and external agents pause.",
       {"app.quorvella.com", "quorvella.com", "quorvella-server.onrender.com",
        "quorvella-site.onrender.com"}},
      {"brokers", "Broker & exchange APIs",
       "Syncs of the accounts you connected with an API key (Trading 212, Kraken, Binance, "
       "Coinbase, Coinmate, IBKR Flex) and those exchanges' public prices for coins held there.",
       "Account syncs pause (Sync now says why); exchange-held coins are priced from the cache.",
       {"trading212.com", "kraken.com", "binance.com", "coinbase.com", "coinmate.io",
        "interactivebrokers.com"}},
      {"logos", "Logo services",
       "Asset logos from CoinGecko, Financial Modeling Prep and the Google and DuckDuckGo favicon "
       "services.",
       "Logos already on this machine keep showing; new assets show their initials.",
       {"coingecko.com", "financialmodelingprep.com", "www.google.com", "gstatic.com",
        "icons.duckduckgo.com"}},
      {"sec", "SEC EDGAR", "US company filings, insider trades and 13F holdings, read straight from the SEC.",
       "Filings already fetched stay; new filings and insider trades are not loaded.",
       {"sec.gov"}},
      {"fred", "FRED macro data",
       "Interest rates, inflation and the other macro series from the St. Louis Fed.",
       "The Macro card shows its last cached series.", {"stlouisfed.org"}},
      {"cloud-ai", "Cloud AI providers",
       "OpenAI, Anthropic and OpenRouter \u2014 only when you chose one of them as the assistant's "
       "model.",
       "The assistant answers only with a local model (Ollama / LM Studio).",
       {"api.openai.com", "api.anthropic.com", "openrouter.ai"}},
      {"market-direct", "Market-data providers (direct)",
       "Yahoo Finance, marketstack, marketaux, Frankfurter, \u010cNB and OpenFIGI. The desktop gets "
       "its market data through the Quorvella server; this covers any lookup that would reach them "
       "directly.",
       "Nothing changes in normal use \u2014 the Quorvella server is the market data source.",
       {"yahoo.com", "marketstack.com", "marketaux.com", "frankfurter.app", "frankfurter.dev",
        "cnb.cz", "openfigi.com"}},
      {"ip-lookup", "Public-IP lookup (ipify)",
       "Shows the internet address to allow-list on an exchange API key (Settings \u2192 Data).",
       "The address is not shown.", {"api.ipify.org"}},
      {"fonts", "Web fonts (Google Fonts)",
       "Typefaces the optional skins load from Google Fonts (the default skin's DM Sans ships with "
       "the app).",
       "An optional skin's text falls back to the system font.",
       {"fonts.googleapis.com", "fonts.gstatic.com"}},
      {"analytics", "Analytics script (Umami)",
       "The cookieless analytics script the app page loads. It counts visits on the hosted site "
       "only \u2014 nothing is sent from the desktop app.",
       "The script is not loaded.", {"umami.is"}},
  };
  return services;
}

const std::vector<std::string>& SERVICE_IDS() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const auto& s : SERVICES()) out.push_back(s.id);
    return out;
  }();
  return ids;
}

const Service* by_id(std::string_view id) {
  static const std::map<std::string, const Service*, std::less<>> table = [] {
    std::map<std::string, const Service*, std::less<>> out;
    for (const auto& s : SERVICES()) out.emplace(s.id, &s);
    return out;
  }();
  auto it = table.find(id);
  return it == table.end() ? nullptr : it->second;
}

const std::vector<std::pair<std::string, std::string>>& LINK_ONLY_HOSTS() {
  static const std::vector<std::pair<std::string, std::string>> hosts = [] {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string portal = "a filing-portal link shown beside a company (filings_intl)";
    for (const char* h :
         {"www.bundesanzeiger.de", "www.unternehmensregister.de", "register.fca.org.uk",
          "www.londonstockexchange.com", "live.euronext.com", "www.amf-france.org", "www.afm.nl",
          "www.emarketstorage.it", "www.cnmv.es", "www.six-group.com", "www.nasdaqomxnordic.com",
          "www.finanstilsynet.dk", "newsweb.oslobors.no", "www.pse.cz", "www.sedarplus.ca",
          "www.gov.br", "www.asx.com.au", "www.hkexnews.hk", "disclosure2.edinet-fsa.go.jp",
          "www.release.tdnet.info", "dart.fss.or.kr", "www.sgx.com", "www.bseindia.com",
          "www.nseindia.com", "www.jse.co.za", "duckduckgo.com"}) {
      out.emplace_back(h, portal);
    }
    const std::string docs = "a documentation link in a connector's setup steps";
    out.emplace_back("coinmate.docs.apiary.io", docs);
    out.emplace_back("www.ibkrguides.com", docs);
    out.emplace_back("www.financnisprava.cz",
                     "the cited source of a unified exchange rate (gfr_unified_rates) \u2014 a link, "
                     "the rates ship in the code");
    out.emplace_back("vega.github.io", "a JSON-schema id in a chart spec, never fetched");
    const std::string costs =
        "a pricing-page citation in the Admin cost list (costs) \u2014 text, never fetched";
    out.emplace_back("www.atlassian.com", costs);
    out.emplace_back("developer.apple.com", costs);
    return out;
  }();
  return hosts;
}

const std::vector<std::pair<std::string, std::string>>& HOSTED_ONLY_HOSTS() {
  static const std::vector<std::pair<std::string, std::string>> hosts = {
      {"accounts.google.com", "Google sign-in (hosted accounts)"},
      {"oauth2.googleapis.com", "Google sign-in (hosted accounts)"},
      {"openidconnect.googleapis.com", "Google sign-in (hosted accounts)"},
      {"appleid.apple.com", "Apple sign-in (hosted accounts)"},
      {"claude.ai", "an allow-listed MCP OAuth callback origin (hosted MCP)"},
      {"chatgpt.com", "an allow-listed MCP OAuth callback origin (hosted MCP)"},
      {"mcp.so", "an allow-listed MCP OAuth callback origin (hosted MCP)"},
  };
  return hosts;
}

}  // namespace app::netguard
