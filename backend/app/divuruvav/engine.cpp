// The engine's lifecycle: construction, the published snapshot, the build lock and progress
// record, the build run from sources to one publication, the warm-up and the copies.
#include "app/divuruvav/engine.hpp"
#include "app/divuruvav/memo.hpp"
#include "app/instruments/asset_ids.hpp"
#include "app/instruments/instruments.hpp"
#include "app/market/fx.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/core/bg.hpp"
#include "app/compat/hashing.hpp"
#include "app/compat/numbers.hpp"
#include "app/core/ctx.hpp"
#include "app/divuruvav/engine_internal.hpp"
#include "app/core/logging.hpp"
#include "app/core/shutdown.hpp"
#include "app/market/day_bars.hpp"
#include "app/market/foundation.hpp"
#include "app/market/history.hpp"
#include "app/divuruvav/views.hpp"
#include "app/market/listing.hpp"
#include "app/parsers/common.hpp"
#include "app/parsers/coverage.hpp"
#include "app/txstore/txstore.hpp"

namespace app::divuruvav {

namespace {

std::mutex& warm_m() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& warm_list() {
  static std::vector<std::string> v;
  return v;
}

// A built-in statement file is read whole, with a bound so a wrong default cannot exhaust memory.
constexpr std::uintmax_t BUILTIN_FILE_MAX = 64u << 20;

std::string read_builtin_file(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error("cannot read " + path + ": " + ec.message());
  if (size > BUILTIN_FILE_MAX) throw std::runtime_error("file too large: " + path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::string> mtime_of(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return std::to_string(secs);
}

// The diagnostics read a live source's stored content (its connection document) to learn its
// broker; statement contents are never read there, so they are left out of the maps.
Json source_maps(const std::vector<Source>& sources) {
  Json out = Json::array();
  for (const Source& src : sources) {
    if (std::find(std::begin(parsers::LIVE_SOURCE_KINDS), std::end(parsers::LIVE_SOURCE_KINDS), src.kind) !=
        std::end(parsers::LIVE_SOURCE_KINDS)) {
      out.push_back(src.to_json());
    } else {
      Json m = Json::object();
      m["label"] = src.label;
      m["kind"] = src.kind;
      out.push_back(std::move(m));
    }
  }
  return out;
}

// The day before a source's first priced execution: rows before it cannot be older than what the
// source shows, rows after it would have left an execution.
std::optional<parsers::Date> coverage_floor(parsers::Rows rows) {
  std::optional<Day> first;
  for (const Transaction* t : rows)
    if (views::is_execution(*t) && (!first || day_of(*t) < *first)) first = day_of(*t);
  if (!first) return std::nullopt;
  return parsers::Date{*first - std::chrono::days{1}};
}

}  // namespace

std::vector<std::string> WARM_SYMBOLS() {
  std::lock_guard g(warm_m());
  return warm_list();
}
void set_warm_symbols(std::vector<std::string> symbols) {
  std::lock_guard g(warm_m());
  warm_list() = std::move(symbols);
}

std::mutex& _MEMO_WRITE() {
  static std::mutex m;
  return m;
}

std::shared_ptr<spdlog::logger> logger() { return logging::get("app.divuruvav"); }

std::string seconds_text(double s) { return compat::numbers::format_fixed(s, 1) + "s"; }

// ---- Services --------------------------------------------------------------------------------------

Services default_services() {
  Services s;
  s.parse = [](const std::string& kind, std::string_view content, const std::string& label, const Json* options) {
    return txstore::parse_content(kind, content, label, nullptr, options);
  };
  s.resolve = [](const std::string& key, const std::string& name, const std::string& currency) {
    return instruments::resolve(key, name, "", currency);
  };
  s.canonical = [](const std::string& code, Day when, const std::string& venue) {
    return asset_ids::canonical(code, std::chrono::year_month_day{when}, venue);
  };
  s.history = [](const std::string& symbol, const std::string& start) { return market::get_history(symbol, start); };
  s.currency = [](const std::string& symbol) { return market::get_currency(symbol); };
  s.shortname = [](const std::string& symbol) { return market::get_shortname(symbol).value_or(""); };
  s.fx_rate_on = [](const std::string& ccy, Day when) { return market::fx_rate_on(ccy, when); };
  s.fx_series = [](const std::string& ccy) { return market::fx_series(ccy); };
  s.exchange_supports = [](const std::string&) { return false; };
  s.exchange_history = [](const std::string&, const std::string&, const std::string&) -> std::optional<ExchangeQuote> {
    return std::nullopt;
  };
  s.exchange_spot = [](const std::string&, const std::vector<std::string>&) { return std::map<std::string, double>{}; };
  s.exchange_label = [](const std::string& ex) {
    std::string out = ex;
    bool up = true;
    for (char& c : out) {
      c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
      up = !std::isalpha(static_cast<unsigned char>(c));
    }
    return out;
  };
  // One batched request for the last two daily bars of every symbol; throws when it fails.
  s.quote_batch = [](const std::vector<std::string>& symbols) {
    std::map<std::string, SparseSeries> out;
    for (const auto& [symbol, bar] : market::_fetch_day_bars(symbols)) {
      const auto day = series::parse_day(bar.day);
      if (day && std::isfinite(bar.last)) out.emplace(symbol, SparseSeries({*day}, {bar.last}));
    }
    return out;
  };
  s.note_day_bars = [](const std::string& symbol, double last, double prev, const std::string& day) {
    market::note_day_bars(symbol, last, prev, day);
  };
  s.window_warning = [](const std::string& label, const Json& window, const std::vector<const Transaction*>& txs) {
    return parsers::window_warning(label, window, txs);
  };
  s.coverage_warnings = [](const std::vector<const Transaction*>& txs, const std::vector<Source>& sources) {
    return parsers::coverage_warnings(txs, source_maps(sources), &txstore::live_source_broker);
  };
  s.source_coverage = [](const std::vector<const Transaction*>& txs, const std::vector<Source>& sources) {
    return parsers::source_coverage(txs, source_maps(sources), &coverage_floor);
  };
  s.market_unreachable = [] { return market::quote_service_unreachable(); };
  s.submit = [](std::string name, std::function<void()> job) { return bg::submit(bg::Job{std::move(name), "()", std::move(job)}); };
  s.clock = &series::system_clock();
  return s;
}

// ---- Construction and state ----------------------------------------------------------------------

Engine::Engine(Private, std::vector<Source> sources, std::string base, std::shared_ptr<Engine> reuse,
               TxLoader tx_loader, Services services)
    : sources_(std::move(sources)),
      tx_loader_(std::move(tx_loader)),
      services_(std::move(services)),
      reuse_(std::move(reuse)) {
  if (!services_.clock) services_.clock = &series::system_clock();
  auto p = std::make_shared<Published>();
  p->base = base.empty() ? "EUR" : std::move(base);
  pub_ = std::move(p);
  progress_ = Json{{"building", false}, {"phase", "idle"}, {"done", 0}, {"total", 0},
                   {"accounts", Json::object()}, {"startedAt", nullptr}};
}

std::shared_ptr<Engine> Engine::make(std::vector<Source> sources, std::string base, std::shared_ptr<Engine> reuse,
                                     TxLoader tx_loader, Services services) {
  return std::make_shared<Engine>(Private{}, std::move(sources), std::move(base), std::move(reuse),
                                  std::move(tx_loader), std::move(services));
}

Snapshot Engine::state() const {
  std::lock_guard g(pub_m_);
  return pub_;
}

std::string Engine::base() const { return state()->base; }

std::optional<double> Engine::quotes_at() const {
  double q = quotes_at_.load();
  return q < 0 ? std::nullopt : std::optional<double>(q);
}

std::map<std::string, std::pair<std::optional<std::string>, TxChunk>> Engine::parse_cache() const {
  std::lock_guard g(lock_);
  return parse_cache_;
}

double Engine::now_seconds() const {
  return std::chrono::duration<double>(services_.clock->now().time_since_epoch()).count();
}
Day Engine::today() const { return services_.clock->today(); }

std::string Engine::base_of(const std::string& base) const { return base.empty() ? this->base() : base; }

WarningList& Engine::_warnings_sink() const {
  std::lock_guard g(pub_m_);
  return staged_warnings_ ? *staged_warnings_ : *pub_->warnings;
}

void Engine::_publish(std::shared_ptr<Published> next, bool new_epoch) {
  Snapshot old;
  {
    std::lock_guard memo(_MEMO_WRITE());
    std::lock_guard g(pub_m_);
    // The first publication of an engine keeps the epoch; every later one moves it by 2, so an
    // answer computed from the replaced state is not memoised.
    if (built_.load() && new_epoch) base_epoch_ += 2;
    next->base_epoch = base_epoch_.load();
    next->memo = std::make_shared<AnswerMap>();
    staged_warnings_.reset();
    old = std::exchange(pub_, std::move(next));
  }
  // `old` is released here, after both locks are left.
}

// ---- Progress --------------------------------------------------------------------------------------

void Engine::_prog(const Json& values) {
  std::lock_guard g(prog_lock_);
  // A finished build keeps its duration: its end is noted once, and the next start forgets it.
  if (values.contains("startedAt")) progress_.erase("finishedAt");
  for (auto it = values.begin(); it != values.end(); ++it) progress_[it.key()] = it.value();
  const auto building = values.find("building");
  if (building != values.end() && *building == false && progress_["startedAt"].is_number() &&
      !progress_.contains("finishedAt"))
    progress_["finishedAt"] = now_seconds();
}

void Engine::_prog_account(const std::string& label, const Json& values) {
  std::lock_guard g(prog_lock_);
  Json& acc = progress_["accounts"][label];
  if (!acc.is_object()) acc = Json::object();
  for (auto it = values.begin(); it != values.end(); ++it) acc[it.key()] = it.value();
}

void Engine::_prog_tick() {
  std::lock_guard g(prog_lock_);
  progress_["done"] = progress_["done"].get<std::int64_t>() + 1;
}

void Engine::_prog_comp(const Component& c, const std::string& state) {
  std::lock_guard g(prog_lock_);
  Json& acc = progress_["accounts"][c.source];
  if (!acc.is_object()) acc = Json::object();
  if (!acc.contains("active") || !acc["active"].is_object()) acc["active"] = Json::object();
  if (state == "done") {
    acc["active"].erase(c.symbol);
    acc["done"] = (acc.contains("done") ? acc["done"].get<std::int64_t>() : 0) + 1;
    progress_["done"] = progress_["done"].get<std::int64_t>() + 1;
  } else {
    acc["active"][c.symbol] = state;
  }
}

void Engine::mark_queued() {
  if (built_.load()) return;
  _prog(Json{{"building", true}, {"phase", "queued"}, {"done", 0}, {"total", 0},
             {"accounts", Json::object()}, {"startedAt", now_seconds()}});
}

Json Engine::build_status() const {
  Json copy;
  {
    std::lock_guard g(prog_lock_);
    copy = progress_;
  }
  for (auto& [label, acc] : copy["accounts"].items())
    if (!acc.contains("active") || !acc["active"].is_object()) acc["active"] = Json::object();
  Json started = copy["startedAt"];
  Json finished = copy.contains("finishedAt") ? copy["finishedAt"] : Json();
  copy.erase("startedAt");
  copy.erase("finishedAt");
  bool building = copy["building"].get<bool>();
  // While a build runs: the time so far; after it: the last build's duration; never built: null.
  if (building && started.is_number())
    copy["elapsed"] = compat::numbers::round(now_seconds() - started.get<double>(), 1);
  else if (started.is_number() && finished.is_number())
    copy["elapsed"] = compat::numbers::round(std::max(0.0, finished.get<double>() - started.get<double>()), 1);
  else
    copy["elapsed"] = nullptr;
  static const std::map<std::string, std::string> coarse{
      {"parse", "resolve"}, {"resolve", "resolve"}, {"prices", "prices"}, {"cash", "returns"}, {"rebase", "returns"}};
  std::string phase = copy["phase"].get<std::string>();
  auto it = coarse.find(phase);
  copy["stage"] = it == coarse.end() ? phase : it->second;
  copy["marketUnreachable"] = state()->market_unreachable;
  std::int64_t total = copy["total"].get<std::int64_t>();
  if (building && total != 0)
    copy["detail"] = std::to_string(copy["done"].get<std::int64_t>()) + "/" + std::to_string(total);
  else
    copy["detail"] = nullptr;
  return copy;
}

// ---- ensure_built and the warm-up ----------------------------------------------------------------------

void Engine::ensure_built(bool force) {
  std::lock_guard g(lock_);
  if (built_.load() && !force) return;
  double t0 = now_seconds();
  {
    std::lock_guard p(prog_lock_);
    progress_.erase("error");
    progress_.erase("notice");  // a note of the last build only
  }
  _prog(Json{{"building", true}, {"phase", "parse"}, {"done", 0}, {"total", 0},
             {"accounts", Json::object()}, {"startedAt", t0}});
  // The build lets go of the engine it reuses; kept here to serve if the build fails.
  const std::shared_ptr<Engine> last_good = reuse_;
  try {
    _build();
    built_.store(true);
  } catch (const std::exception& e) {
    _build_failed(last_good, e.what());
    return;
  } catch (...) {
    _build_failed(last_good, "unknown error");
    return;
  }
  {
    std::lock_guard p(pub_m_);
    staged_warnings_.reset();
  }
  _prog(Json{{"building", false}, {"phase", "done"}});
  auto snap = state();
  logger()->info("[engine] build took {} ({} components, base {})", compat::numbers::format_fixed(now_seconds() - t0, 1) + "s",
                 snap->components.size(), snap->base);
  const char* off = std::getenv("NO_BENCH_WARM");
  if (!WARM_SYMBOLS().empty() && (!off || !*off) && !skip_warm_ && services_.submit) {
    std::weak_ptr<Engine> self = weak_from_this();
    services_.submit("_warm_benchmarks", [self] {
      if (auto e = self.lock()) e->_warm_benchmarks();
    });
  }
}

void Engine::_warm_benchmarks() {
  double t0 = now_seconds();
  std::string start = state()->hist_start.value_or(std::string(WARM_DEFAULT_START));
  std::vector<std::string> symbols = WARM_SYMBOLS();
  std::vector<std::function<void()>> jobs;
  for (const auto& sym : symbols)
    jobs.push_back([this, sym, start] {
      try {
        services_.history(sym, start);
        services_.currency(sym);
      } catch (...) {
      }
    });
  run_pool(WARM_WORKERS, jobs);
  logger()->info("[engine] warmed {} benchmark histories in {}", symbols.size(), seconds_text(now_seconds() - t0));
}

// ---- Pools -------------------------------------------------------------------------------------------

void run_pool(int workers, std::vector<std::function<void()>>& tasks) {
  const std::size_t n = tasks.size();
  if (n == 0) return;
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = ctx::wrap([&] {
    for (;;) {
      if (failed.load()) return;  // the first failure drops every task not yet started
      if (shutdown::requested()) return;  // so does the service's stop
      std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        tasks[i]();
      } catch (...) {
        errors[i] = std::current_exception();
        failed.store(true);
      }
    }
  });
  std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(workers), n);
  std::vector<std::thread> threads;
  threads.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(work);
  } catch (...) {
    failed.store(true);
    for (auto& t : threads) t.join();
    throw;
  }
  for (auto& t : threads) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  // Tasks were left unrun: the result is incomplete and must not be published.
  if (next.load() < n) shutdown::check();
}

// ---- Reuse ---------------------------------------------------------------------------------------------

std::optional<Engine::Loan> Engine::_usable_reuse(const std::shared_ptr<Engine>& reuse) {
  std::shared_ptr<Engine> e = reuse;
  while (e) {
    std::lock_guard g(e->lock_);
    if (e->built_.load()) {
      auto snap = e->state();
      Loan loan;
      loan.parse_cache = e->parse_cache_;
      loan.resolved = snap->resolved;
      loan.components = snap->components;
      loan.shares = snap->shares_series;
      return loan;
    }
    e = e->reuse_;
  }
  return std::nullopt;
}

// The daily calendar starts at the earliest row: one dated in year 1 costs memory for every
// instrument and every day since. Readers refuse such days; rows stored before they did, or
// brought by a connection, are left out here with a warning.
void Engine::_drop_unreadable_days(std::vector<const Transaction*>& txs, WarningList& warnings) const {
  static const Day earliest = *series::parse_day(parsers::EARLIEST_READER_DAY);
  const Day latest{std::chrono::year_month_day{today()} + std::chrono::years{1}};
  std::map<std::string, std::int64_t> dropped;
  std::erase_if(txs, [&](const Transaction* t) {
    const bool out = !t->date.ok() || day_of(*t) < earliest || day_of(*t) > latest;
    if (out) ++dropped[t->source];
    return out;
  });
  for (const auto& [label, n] : dropped)
    warnings.add(label + ": left out " + std::to_string(n) + (n == 1 ? " row" : " rows") + " dated before " +
                 std::string(parsers::EARLIEST_READER_DAY) +
                 " or more than a year from today \u2014 no account holds such a day; correct the dates in the "
                 "statement and upload it again.");
}

// A failed build answers its error through the build status and serves the last good state:
// every read building again would fail again, at the full cost of the build each time.
void Engine::_build_failed(const std::shared_ptr<Engine>& last_good, const std::string& error) {
  {
    std::lock_guard p(pub_m_);
    staged_warnings_.reset();
  }
  logger()->error("[engine] build failed: {}", error);
  if (!built_.load()) _serve_last_good(last_good, error);
  _prog(Json{{"building", false}, {"phase", "error"}, {"error", error}});
}

void Engine::_serve_last_good(const std::shared_ptr<Engine>& last_good, const std::string& error) {
  for (auto e = last_good; e; e = e->reuse_) {
    if (!e->built_.load()) continue;
    _adopt(*e, "The portfolio could not be rebuilt (" + error + "); it shows the last build that succeeded.");
    return;
  }
  auto next = std::make_shared<Published>();
  next->base = base();
  next->warnings->add("The portfolio could not be built: " + error);
  const Day t = today();
  next->index = Calendar{t - std::chrono::days{1}, t};
  next->cash_eur = series::publish(DaySeries::filled(t - std::chrono::days{1}, t, 0.0));
  next->last_update = now_seconds();
  _publish(std::move(next));
  built_.store(true);
}

void Engine::_adopt(Engine& from, const std::string& warning) {
  Snapshot snap;
  std::map<std::string, std::pair<std::optional<std::string>, TxChunk>> cache;
  std::shared_ptr<AmountCache> amounts;
  std::shared_ptr<RateCache> rates;
  {
    std::lock_guard g(from.lock_);
    std::lock_guard memo(_MEMO_WRITE());
    if (!from.built_.load()) throw std::runtime_error("copy of an engine that is not built");
    snap = from.state();
    cache = from.parse_cache_;
    std::lock_guard p(from.pub_m_);
    amounts = from.tx_eur_cache_;
    rates = from.rate_cache_;
  }
  auto next = std::make_shared<Published>(*snap);
  next->warnings = std::make_shared<WarningList>();
  for (const auto& w : snap->warnings->texts()) next->warnings->add(w);
  if (!warning.empty()) next->warnings->add(warning);
  next->components.clear();
  for (const auto& [k, c] : snap->components) next->components.push_back({k, std::make_shared<const Component>(*c)});
  next->shares_series = true;
  {
    std::lock_guard p(pub_m_);
    tx_eur_cache_ = std::move(amounts);
    rate_cache_ = std::move(rates);
  }
  parse_cache_ = std::move(cache);
  // A copy starts its own epoch and its own memo.
  _publish(std::move(next));
  built_.store(true);
  quotes_at_.store(from.quotes_at_.load());
}

// ---- Copies --------------------------------------------------------------------------------------------

std::shared_ptr<Engine> Engine::fresh() const {
  return make(sources_, base(), nullptr, tx_loader_, services_);
}

std::shared_ptr<Engine> Engine::clone(std::vector<Source> sources, TxLoader tx_loader) {
  auto copy = make(std::move(sources), base(), nullptr, std::move(tx_loader), services_);
  copy->_adopt(*this);
  copy->progress_["phase"] = "done";
  return copy;
}

// ---- The build run -----------------------------------------------------------------------------------

void Engine::_build() {
  auto warnings = std::make_shared<WarningList>();
  auto amounts = std::make_shared<AmountCache>();
  {
    std::lock_guard g(pub_m_);
    staged_warnings_ = warnings;
    tx_eur_cache_ = amounts;
    rate_cache_ = std::make_shared<RateCache>();
  }
  auto loan = _usable_reuse(reuse_);
  reuse_.reset();
  skip_warm_ = loan.has_value();
  std::map<std::string, std::pair<std::optional<std::string>, TxChunk>> prev_parse;
  if (loan) prev_parse = loan->parse_cache;

  // -- parsing
  std::vector<TxChunk> chunks;
  std::vector<const Transaction*> txs;
  std::set<std::string> unchanged, changed;
  std::map<std::string, std::string> conn_exchange;
  std::optional<std::map<std::int64_t, Txs>> db_txs;
  double t_parse = now_seconds();
  for (const Source& src : sources_) {
    shutdown::check();
    _prog_account(src.label, Json{{"stage", "parsing"}});
    std::string key;
    std::optional<std::string> fp;
    if (src.content) {
      key = "db:" + src.kind + ":" + src.label;
      fp = compat::hashing::sha1_hex(*src.content);
    } else if (src.path()) {
      key = *src.path();
      fp = mtime_of(*src.path());
    } else {
      key = "db:" + src.kind + ":" + src.label;
    }
    auto hit = prev_parse.find(key);
    bool has_hit = hit != prev_parse.end();
    TxChunk recs;
    if (tx_loader_ && src.id) {
      if (!db_txs) {
        std::vector<std::int64_t> ids;
        for (const Source& s : sources_)
          if (s.id) ids.push_back(*s.id);
        db_txs = tx_loader_(ids);
      }
      auto it = db_txs->find(*src.id);
      recs = std::make_shared<const Txs>(it == db_txs->end() ? Txs{} : std::move(it->second));
      if (has_hit && hit->second.first == fp && hit->second.second && *hit->second.second == *recs)
        unchanged.insert(src.label);
      else
        changed.insert(src.label);
    } else if (has_hit && fp && hit->second.first == fp) {
      recs = hit->second.second;
      unchanged.insert(src.label);
    } else {
      changed.insert(src.label);
      try {
        std::string data;
        if (src.content) data = *src.content;
        else if (src.path()) data = read_builtin_file(*src.path());
        else throw std::runtime_error("the source holds no statement");
        const Json* options = src.options.is_null() ? nullptr : &src.options;
        recs = std::make_shared<const Txs>(services_.parse(src.kind, data, src.label, options));
      } catch (const std::exception& e) {
        warnings->add(std::string("Could not parse ") + src.label + ": " + e.what());
        recs = std::make_shared<const Txs>();
      }
    }
    parse_cache_[key] = {fp, recs};
    if (src.kind == "connector") {
      for (const Transaction& t : *recs)
        if (!t.broker.empty()) {
          conn_exchange[src.label] = t.broker;
          break;
        }
    }
    chunks.push_back(recs);
    for (const Transaction& t : *recs) txs.push_back(&t);
    _prog_account(src.label, Json{{"stage", "parsed"}});
  }
  for (const auto& l : changed) unchanged.erase(l);
  _drop_unreadable_days(txs, *warnings);
  {
    std::lock_guard g(amounts->m);
    amounts->conn_exchange = std::make_shared<const std::map<std::string, std::string>>(conn_exchange);
  }
  logger()->info("[build] parsed {} transactions from {} sources in {}", txs.size(), sources_.size(),
                 seconds_text(now_seconds() - t_parse));

  auto next = std::make_shared<Published>();
  next->base = base();
  next->warnings = warnings;
  next->conn_exchange = conn_exchange;
  next->src_coverage = Json::array();

  if (txs.empty()) {
    Day t = today();
    Calendar idx{t - std::chrono::days{1}, t};
    next->index = idx;
    next->cash_eur = series::publish(DaySeries::filled(idx.first, idx.last, 0.0));
    next->last_update = now_seconds();
    _publish(std::move(next));
    return;
  }
  _build_rest(std::move(next), std::move(chunks), std::move(txs), unchanged, loan ? &*loan : nullptr);
}

}  // namespace app::divuruvav
