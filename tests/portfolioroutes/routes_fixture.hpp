#pragma once
// The portfolio router served over HTTP with the launch secret, on an engine built from a small
// literal ledger (AAPL held in two accounts, MSFT bought and sold out, cash in A) whose prices and
// metrics come from the fake quote service, with a real SQLite store for the owner's settings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/custom_benchmarks/registry.hpp"
#include "app/db.hpp"
#include "app/desktop_security.hpp"
#include "app/engines.hpp"
#include "app/keycrypt.hpp"
#include "app/limits/identity.hpp"
#include "app/limits/request_limits.hpp"
#include "app/market/metrics.hpp"
#include "app/routers/divuruvav_api.hpp"
#include "app/web/server.hpp"
#include "divuruvav/engine_fixture.hpp"

namespace routestest {

using enginetest::D;
using enginetest::Json;
namespace engines = app::engines;
namespace ds = app::desktop_security;

inline const std::string SECRET(48, 'r');

struct Reply {
  int status = 0;
  Json body;
  std::string detail() const {
    if (!body.is_object() || !body.contains("detail")) return "";
    return body["detail"].is_string() ? body["detail"].get<std::string>() : body["detail"].dump();
  }
};

inline nlohmann::json wrap(double v) { return nlohmann::json{{"raw", v}, {"fmt", std::to_string(v)}}; }

class RoutesTest : public enginetest::EngineTest {
 protected:
  RoutesTest() {
    ::unsetenv("APP_SECRET");
    ::unsetenv("DATABASE_URL");
    app::keycrypt::detail::reset();
    app::db::configure("sqlite:///" + (dir.path() / "main.db").string());
    app::db::upgrade(*app::db::get_engine(), qvtest::source_dir() / "backend" / "alembic");
    app::market::_clear_metrics_state();
    app::market::set_submit([](app::bg::Job) { return true; });
    app::custom_benchmarks::set_asset_search([](const std::string& q) {
      return Json{{"results", Json::array({Json{{"symbol", q}}})}};
    });

    symbols["US0378331005"] = "AAPL";
    symbols["US5949181045"] = "MSFT";
    chart("AAPL", D("2024-06-03"), {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
    chart("MSFT", D("2024-06-03"), {50, 50, 50, 50, 50, 50, 50, 50, 50, 50});
    ledger.cash("A", "2024-06-03", 2000, "EUR");
    ledger.trade("A", "2024-06-04", "US0378331005", "APPLE INC", 10, -1010, "USD", 101);
    ledger.trade("B", "2024-06-12", "US0378331005", "APPLE INC", 5, -535, "USD", 107);
    ledger.trade("B", "2024-06-05", "US5949181045", "MICROSOFT CORP", 4, -200, "USD", 50);
    ledger.trade("B", "2024-06-06", "US5949181045", "MICROSOFT CORP", -4, 200, "USD", 50);
    priced("AAPL", 109, "Apple");
    priced("MSFT", 50, "Microsoft");
    priced("NVDA", 125, "NVIDIA");

    engines::Seams s;
    s.active_sources = [this] { return sources(); };
    s.saved_base = [] { return std::string("EUR"); };
    s.owner_sid = [] { return std::string("local"); };
    s.tx_loader_for = [](const std::string&) { return app::divuruvav::TxLoader{}; };
    s.services = [this] { return route_services(); };
    s.schedule_engine = [](const engines::EnginePtr&) {};
    s.prebuild_delay = 60;
    engines::set_seams(s);
    engines::_set_engine(app::divuruvav::Engine::make(sources(), "EUR", nullptr, {}, route_services()));
    serve();
  }

  ~RoutesTest() override {
    server->stop();
    ds::detail::reset();
    app::limits::identity::set_ephemeral_for_tests(std::nullopt);
    app::routers::divuruvav_api::set_simulation_neighbours({});
    app::routers::divuruvav_api::set_context_invalidator({});
    app::custom_benchmarks::set_asset_search({});
    app::market::set_submit({});
    app::market::_clear_metrics_state();
    enginetest::eventually([] { return engines::_background_threads() == 0; });
    engines::set_seams({});
    app::db::get_engine()->dispose();
  }

  // The engine's services with a live-quote batch answered from the charts' last closes.
  app::divuruvav::Services route_services() {
    auto s = services();
    s.quote_batch = [this](const std::vector<std::string>& syms) {
      ++quote_batches;
      std::map<std::string, app::series::SparseSeries> out;
      for (const auto& sym : syms) out.emplace(sym, app::series::SparseSeries({enginetest::TODAY}, {110.0}));
      return out;
    };
    return s;
  }

  // A quick-summary answer in US dollars for the metrics record of a symbol.
  void priced(const std::string& symbol, double price, const std::string& name) {
    quotes.set_summary(symbol, nlohmann::json{{"price",
                                               {{"symbol", symbol},
                                                {"shortName", name},
                                                {"longName", name + " Corporation"},
                                                {"currency", "USD"},
                                                {"regularMarketPrice", wrap(price)},
                                                {"quoteType", "EQUITY"}}}});
  }

  std::size_t summary_requests(const std::string& symbol) const { return quotes.path_count("summary", symbol); }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::vector<std::string>& headers = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                      "\r\nConnection: close\r\n" + std::string(ds::SECRET_HEADER) + ": " + SECRET +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    Reply r;
    if (out.size() < 12) return r;
    r.status = std::stoi(out.substr(9, 3));
    auto at = out.find("\r\n\r\n");
    std::string payload = at == std::string::npos ? "" : out.substr(at + 4);
    const auto chunked = out.find("chunked");
    if (chunked != std::string::npos && chunked < at) {
      std::string plain;
      std::size_t p = 0;
      while (p < payload.size()) {
        auto eol = payload.find("\r\n", p);
        auto len = std::stoul(payload.substr(p, eol - p), nullptr, 16);
        if (!len) break;
        plain += payload.substr(eol + 2, len);
        p = eol + 2 + len + 2;
      }
      payload = plain;
    }
    r.body = Json::parse(payload, nullptr, false);
    return r;
  }

  std::atomic<int> quote_batches{0};

 private:
  void serve() {
    ds::detail::reset();
    auto cred = dir.path() / "cred.json";
    qvtest::write_file(cred, R"({"secret": ")" + SECRET + R"("})");
    ::chmod(cred.c_str(), 0600);
    ::setenv("QV_DEV_CREDENTIAL_FILE", cred.c_str(), 1);
    app::limits::identity::set_ephemeral_for_tests(false);
    app::limits::request_limits::install(app);
    app.add_layer(ds::DesktopSecurityMiddleware{});
    ds::install_head_check(app);
    app::web::include_flat(app, app::routers::divuruvav_api::router());
    server = std::make_unique<app::web::Server>(app, app::web::ServerOptions{});
    server->start();
    ::setenv("QV_PORT", std::to_string(server->port()).c_str(), 1);
  }

  app::web::App app;
  std::unique_ptr<app::web::Server> server;
};

}  // namespace routestest
