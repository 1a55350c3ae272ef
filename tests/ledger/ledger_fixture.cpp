#include "ledger/ledger_fixture.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "app/compat/json.hpp"
#include "app/core/logging.hpp"
#include "app/models/ledger.hpp"
#include "app/models/record.hpp"
#include "app/parsers/transaction.hpp"

namespace ledgertest {

namespace {

class Recorder : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit Recorder(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_->push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                      std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

}  // namespace

Transaction tx(const std::string& day, const std::string& broker, const std::string& kind, const std::string& key,
               double qty, std::optional<double> amount, Json raw) {
  Transaction t;
  t.date = *app::compat::dates::parse_iso_date(day);
  t.source = "acct";
  t.broker = broker;
  t.kind = kind;
  t.instrument_key = key;
  t.name = key;
  t.quantity = qty;
  t.amount = amount;
  if (amount) t.currency = "EUR";
  t.raw = std::move(raw);
  return t;
}

std::string content_of(const Txs& txs) {
  Json list = Json::array();
  for (const auto& t : txs) {
    Json r = Json::object();
    r["d"] = app::compat::dates::isoformat(t.date);
    r["b"] = t.broker;
    r["k"] = t.kind;
    r["i"] = t.instrument_key;
    r["q"] = t.quantity;
    r["a"] = t.amount ? Json(*t.amount) : Json();
    r["raw"] = t.raw;
    list.push_back(std::move(r));
  }
  return app::compat::json::dumps(list);
}

Txs read_content(std::string_view content) {
  if (content.find("BAD") != std::string_view::npos) throw app::parsers::ImportRefused("unreadable statement");
  Txs out;
  for (const auto& r : app::compat::json::loads(content)) {
    out.push_back(tx(r["d"], r["b"], r["k"], r["i"], r["q"].get<double>(),
                     r["a"].is_null() ? std::nullopt : std::optional<double>(r["a"].get<double>()), r["raw"]));
  }
  return out;
}

void LedgerTest::configure_database() {
  app::db::configure("sqlite:///" + (dir_->path() / "main.db").string());
}

void LedgerTest::SetUp() {
  dir_ = std::make_unique<qvtest::TempDir>();
  configure_database();
  if (HasFatalFailure() || IsSkipped()) return;
  app::db::upgrade(*app::db::get_engine(), qvtest::source_dir() / "backend" / "alembic");
  auto logger = app::logging::get("app.txstore");
  logger->sinks().clear();
  logger->sinks().push_back(std::make_shared<Recorder>(lines_));
  logger->set_level(spdlog::level::info);
  // The file reader: the kind the app itself writes. The live reader adds one opening row that
  // counts the context's records, so a change of the anchor files shows in the live rows.
  app::txstore::set_reader("ai-import", [](std::string_view content, std::string_view label, const Txs*) {
    return read_content(content);
  });
  auto calls = context_calls_;
  auto live = [calls](std::string_view content, std::string_view, const Txs* context) {
    Txs out = read_content(content);
    if (context) {
      ++*calls;
      Transaction opening = tx("2020-01-01", "live", "cash", "", 0.0, static_cast<double>(context->size()));
      out.insert(out.begin(), opening);
    }
    return out;
  };
  app::txstore::set_reader("connector", live);
  app::txstore::set_reader("snaptrade", live);
}

void LedgerTest::TearDown() {
  for (auto k : {"ai-import", "connector", "snaptrade"}) app::txstore::set_reader(k, {});
  app::txstore::set_account_names_reader({});
  app::logging::get("app.txstore")->sinks().clear();
  if (auto e = app::db::get_engine()) e->dispose();
}

std::int64_t LedgerTest::add_source(const std::string& owner, const std::string& label, const std::string& kind,
                                    const std::string& content, bool enabled, int raw_rev) {
  return app::db::with_session([&](app::db::Session& s) {
    app::models::Source src;
    src.owner_sid = owner;
    src.label = label;
    src.kind = kind;
    src.filename = label + ".csv";
    src.raw_content = content;
    src.enabled = enabled;
    src.raw_rev = raw_rev;
    app::models::insert(s, src);
    return *src.id;
  });
}

std::int64_t LedgerTest::count(const std::string& sql, const app::db::Params& params) {
  return app::db::with_session([&](app::db::Session& s) { return s.scalar<std::int64_t>(sql, params).value_or(0); });
}

void LedgerTest::exec(const std::string& sql, const app::db::Params& params) {
  app::db::with_session([&](app::db::Session& s) { s.exec(sql, params); });
}

std::vector<std::string> LedgerTest::log_lines() const { return *lines_; }

}  // namespace ledgertest
