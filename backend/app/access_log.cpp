#include "app/access_log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "app/logging.hpp"
#include "app/web/url.hpp"

namespace app::access_log {
namespace {

// What the filters are; replaced whole on a change (start-up), read without a lock per request.
struct Config {
  std::set<std::string> drop_query_paths;
  std::vector<std::shared_ptr<const Filter>> filters;
};

struct State {
  std::mutex mu;  // writers of the configuration only
  std::shared_ptr<const Config> config = std::make_shared<const Config>();
  std::atomic<std::uint64_t> version{1};
};

State& state() {
  static State* s = new State();
  return *s;
}

// This thread's copy of the configuration; the shared one is taken again only after a change.
const Config& config() {
  thread_local std::uint64_t seen = 0;
  thread_local std::shared_ptr<const Config> cached;
  auto& s = state();
  if (s.version.load(std::memory_order_acquire) != seen) {
    std::lock_guard lk(s.mu);
    cached = s.config;
    seen = s.version.load(std::memory_order_relaxed);
  }
  return *cached;
}

template <class Edit>
void change_config(Edit edit) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto next = std::make_shared<Config>(*s.config);
  edit(*next);
  s.config = std::move(next);
  s.version.fetch_add(1, std::memory_order_release);
}

bool drops_query(std::string_view path) { return config().drop_query_paths.count(std::string(path)) > 0; }

std::string arg_text(const Arg& a) {
  if (const auto* s = std::get_if<std::string>(&a)) return *s;
  return std::to_string(std::get<long long>(a));
}

// Lines wait in a lock-free queue (many producers, the writer thread consumes) and leave in
// batches, in the order they were queued: no lock and no system call on the request's thread.
class Writer {
 public:
  static constexpr std::size_t MAX_PENDING = 100000;  // lines; more are counted as dropped
  static constexpr auto PERIOD = std::chrono::milliseconds(20);

  Writer() : logger_(app::logging::get(LOGGER)), head_(&stub_), tail_(&stub_) {
    std::thread([this] { loop(); }).detach();
  }

  void push(std::string text) {
    if (pending_.fetch_add(1, std::memory_order_relaxed) >= MAX_PENDING) {
      pending_.fetch_sub(1, std::memory_order_relaxed);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    auto* n = new Node{{nullptr}, spdlog::log_clock::now(), std::move(text)};
    Node* prev = head_.exchange(n, std::memory_order_acq_rel);
    prev->next.store(n, std::memory_order_release);
  }

  // Returns once every line queued before the call has been written.
  void flush() {
    if (::getpid() != owner_) return;  // a forked child has no writer thread to wait for
    std::unique_lock lk(mu_);
    const std::uint64_t ticket = ++asked_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_ >= ticket; });
  }

 private:
  struct Node {
    std::atomic<Node*> next;
    spdlog::log_clock::time_point time;
    std::string text;
  };

  void loop() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait_for(lk, PERIOD, [&] { return asked_ != done_; });
      const std::uint64_t ticket = asked_;
      lk.unlock();
      drain();
      lk.lock();
      done_ = ticket;
      cv_.notify_all();
    }
  }

  // Single consumer. A producer caught between its exchange and its link leaves the rest of the
  // queue for the next round, so nothing is lost or reordered.
  Node* pop() {
    Node* tail = tail_;
    Node* next = tail->next.load(std::memory_order_acquire);
    if (tail == &stub_) {
      if (!next) return nullptr;
      tail_ = next;
      tail = next;
      next = next->next.load(std::memory_order_acquire);
    }
    if (next) {
      tail_ = next;
      return tail;
    }
    if (tail != head_.load(std::memory_order_acquire)) return nullptr;
    stub_.next.store(nullptr, std::memory_order_relaxed);
    Node* prev = head_.exchange(&stub_, std::memory_order_acq_rel);
    prev->next.store(&stub_, std::memory_order_release);
    next = tail->next.load(std::memory_order_acquire);
    if (next) {
      tail_ = next;
      return tail;
    }
    return nullptr;
  }

  void drain() {
    std::vector<app::logging::Line> batch;
    while (Node* n = pop()) {
      batch.push_back({n->time, std::move(n->text)});
      delete n;
      pending_.fetch_sub(1, std::memory_order_relaxed);
      if (batch.size() == 4096) {
        app::logging::write_lines(*logger_, spdlog::level::info, batch);
        batch.clear();
      }
    }
    app::logging::write_lines(*logger_, spdlog::level::info, batch);
    if (auto lost = dropped_.exchange(0, std::memory_order_relaxed))
      logger_->warn("{} access log lines were dropped: the log could not keep up", lost);
  }

  std::shared_ptr<spdlog::logger> logger_;
  const pid_t owner_ = ::getpid();
  Node stub_{{nullptr}, {}, {}};
  std::atomic<Node*> head_;
  Node* tail_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t asked_ = 0, done_ = 0;
};

Writer& writer() {
  static Writer* w = [] {
    auto* made = new Writer();  // never destroyed: lines may be written during exit
    std::atexit([] { writer().flush(); });
    return made;
  }();
  return *w;
}

}  // namespace

const std::vector<std::string>& REDACTED_PARAMS() {
  static const std::vector<std::string> v{"token", "code", "verifyToken", "twoFactor", "resetToken", "state"};
  return v;
}

const std::vector<std::string>& REDACTED_PATH_PREFIXES() {
  static const std::vector<std::string> v{"/api/mail/events/", "/share/"};
  return v;
}

std::string redact_path(std::string_view path) {
  for (const auto& prefix : REDACTED_PATH_PREFIXES()) {
    if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix) {
      std::string_view rest = path.substr(prefix.size());
      std::size_t slash = rest.find('/');
      std::string out = prefix;
      out += MARKER;
      if (slash != std::string_view::npos) out += rest.substr(slash);
      return out;
    }
  }
  return std::string(path);
}

std::string redact_target(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return redact_path(target);
  std::string_view path = target.substr(0, q);
  std::string_view query = target.substr(q + 1);
  if (drops_query(path)) return std::string(path);
  std::string out = redact_path(path);
  out.push_back('?');
  const auto& names = REDACTED_PARAMS();
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    std::size_t amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!first) out.push_back('&');
    first = false;
    std::size_t eq = part.find('=');
    bool masked = false;
    if (eq != std::string_view::npos) {
      std::string name = app::web::form_decode(part.substr(0, eq));
      for (const auto& n : names) {
        if (n == name) {
          out.append(part.substr(0, eq));
          out.push_back('=');
          out += MARKER;
          masked = true;
          break;
        }
      }
    }
    if (!masked) out.append(part);
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

void drop_query(std::string path) {
  change_config([&](Config& c) { c.drop_query_paths.insert(std::move(path)); });
}

bool AccessLogFilter::filter(Record& record) const {
  if (record.args.size() < 3) return true;
  const auto* target = std::get_if<std::string>(&record.args[2]);
  if (!target) return true;
  std::string redacted = redact_target(*target);
  if (redacted != *target) {
    std::vector<Arg> args(record.args.begin(), record.args.begin() + 2);
    args.emplace_back(std::move(redacted));
    args.insert(args.end(), record.args.begin() + 3, record.args.end());
    record.args = std::move(args);
  }
  return true;
}

void install() {
  change_config([](Config& c) {
    for (const auto& f : c.filters)
      if (dynamic_cast<const AccessLogFilter*>(f.get())) return;
    c.filters.push_back(std::make_shared<AccessLogFilter>());
  });
}

void add_filter(std::shared_ptr<const Filter> filter) {
  change_config([&](Config& c) { c.filters.push_back(std::move(filter)); });
}

std::vector<std::shared_ptr<const Filter>> filters() { return config().filters; }

void write(Record record) {
  static auto logger = app::logging::get(LOGGER);
  if (!logger->should_log(spdlog::level::info)) return;
  for (const auto& f : config().filters)
    if (!f->filter(record)) return;
  std::string line;
  if (record.args.size() >= 5) {
    line = fmt::format("{} - \"{} {} HTTP/{}\" {}", arg_text(record.args[0]), arg_text(record.args[1]),
                       arg_text(record.args[2]), arg_text(record.args[3]), arg_text(record.args[4]));
  } else {
    for (const auto& a : record.args) {
      if (!line.empty()) line.push_back(' ');
      line += arg_text(a);
    }
  }
  writer().push(std::move(line));
}

void flush() { writer().flush(); }

}  // namespace app::access_log
