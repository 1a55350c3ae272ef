#pragma once
// Small literal statements uploaded over HTTP, the owner's engine built the way the running
// service builds it, and the portfolio routes read back: prices and exchange rates come from the
// fake quote service (constant closes on every weekday up to today, so every figure is exact), or
// the service refuses every request to show what the statements alone still fix.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/market/foundation.hpp"
#include "app/routers/divuruvav_api.hpp"
#include "app/series/calendar.hpp"
#include "fakes/fake_quote_service.hpp"
#include "importapi/quoted.hpp"

namespace importapi {

using qvtest::FakeQuoteService;

// Weekday closes at one constant price from 2023-01-02 to today.
inline qvtest::FakeChart constant_chart(double close, const std::string& currency) {
  auto chart = weekday_closes(app::series::make_day(2023, 1, 2), close, currency);
  chart.short_name = "";
  return chart;
}

class Figures : public QuotedEngine {
 protected:
  void SetUp() override {
    QuotedEngine::SetUp();
    // Fixed rates, units per euro.
    rate("USD", 1.25);
    rate("GBP", 0.8);
    rate("CHF", 0.9);
    http = std::make_unique<qvtest::GuardedApp>(SECRET, [](app::web::App& a) {
      app::web::include_flat(a, src::router());
      app::web::include_flat(a, app::routers::divuruvav_api::router());
    });
  }
  void TearDown() override {
    http.reset();
    QuotedEngine::TearDown();
  }

  void rate(const std::string& ccy, double per_eur) { quotes.set_chart("EUR" + ccy + "=X", constant_chart(per_eur, ccy)); }
  // A listing priced at a constant close; `isin` (when given) resolves to it.
  void listing(const std::string& symbol, double close, const std::string& currency, const std::string& isin = "") {
    quotes.set_chart(symbol, constant_chart(close, currency));
    if (!isin.empty())
      quotes.set_search_hits_for(isin, nlohmann::json::array({{{"symbol", symbol}, {"shortname", symbol},
                                                               {"exchange", "NMS"}, {"quoteType", "EQUITY"}}}));
  }
  // The quote service cannot be reached: its base URL names a closed port.
  void refuse_quotes() {
    app::market::QuoteSettings s;
    s.chart_base_url = "http://127.0.0.1:9";
    s.quote_base_url = "http://127.0.0.1:9";
    app::market::set_quote_settings(s);
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    qvtest::HttpRequest rq;
    rq.method = method;
    rq.path = path;
    rq.body = body;
    rq.content_type = "application/json";
    rq.timeout_seconds = 30;
    return http->call(rq);
  }
  // Uploads a statement and answers the account label it was stored under.
  std::string upload(const std::string& bytes, const std::string& name) {
    const std::string b = "qvboundary7";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    qvtest::HttpRequest rq;
    rq.method = "POST";
    rq.path = "/api/sources/upload";
    rq.body = body;
    rq.content_type = "multipart/form-data; boundary=" + b;
    auto r = http->call(rq);
    EXPECT_EQ(r.status, 200) << name << ": " << r.body.dump();
    return r.body.value("label", std::string());
  }
  // The owner's engine built over everything uploaded so far, then the route's answer.
  Json get(const std::string& path) {
    app::engines::ensure_built();
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body.dump();
    return r.body;
  }
  static const Json* holding(const Json& summary, const std::string& key) {
    for (const Json& h : summary.at("holdings"))
      if (h.value("key", std::string()) == key) return &h;
    return nullptr;
  }

  std::unique_ptr<qvtest::GuardedApp> http;
};

}  // namespace importapi
