#include "app/web/access_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "app/core/logging.hpp"
#include "app/web/url.hpp"

namespace app::access_log {
namespace {

// What the filters are; replaced whole on a change (start-up), read without a lock per request.
struct Config {
  std::set<std::string, std::less<>> drop_query_paths;
  std::vector<std::shared_ptr<const Filter>> filters;
  bool standard_only = true;  // every attached filter is the access-log filter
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
  next->standard_only = std::all_of(next->filters.begin(), next->filters.end(), [](const auto& f) {
    return dynamic_cast<const AccessLogFilter*>(f.get()) != nullptr;
  });
  s.config = std::move(next);
  s.version.fetch_add(1, std::memory_order_release);
}

bool drops_query(std::string_view path) { return config().drop_query_paths.count(path) > 0; }

void append_number(std::string& out, long long v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_arg(std::string& out, const Arg& a) {
  if (const auto* s = std::get_if<std::string>(&a)) out += *s;
  else append_number(out, std::get<long long>(a));
}

// Whether the access-log filter would change the target: only a query or a secret path prefix can.
bool target_needs_redaction(std::string_view target) {
  if (target.find('?') != std::string_view::npos) return true;
  for (const auto& prefix : REDACTED_PATH_PREFIXES())
    if (target.size() > prefix.size() && target.substr(0, prefix.size()) == prefix) return true;
  return false;
}

// Each thread that logs queues its lines in a buffer of its own: the line's time and length, then
// its bytes, formatted in place. The writer thread takes every thread's buffer at once in one round
// (holding all of the threads' locks together, so a round is a clean cut in time), hands the thread
// back the buffer it emptied the round before, and writes the lines of all threads merged by the
// time each was queued. So the request's thread takes only its own uncontended lock, makes no
// system call, and in the steady state allocates and frees nothing: the buffers are recycled.
class Writer {
 public:
  static constexpr std::size_t MAX_PENDING_BYTES = 8u << 20;  // per thread; more lines are counted as dropped
  static constexpr auto PERIOD = std::chrono::milliseconds(20);

  Writer() : logger_(app::logging::get(LOGGER)), thread_([this] { loop(); }) {}

  // Queues one line, built by `fill(out)` appending its bytes to `out`.
  template <class Fill>
  void push(Fill&& fill) {
    Slot& slot = local_slot();
    std::lock_guard lk(slot.mu);
    if (slot.buf.size() >= MAX_PENDING_BYTES) {
      ++slot.dropped;
      return;
    }
    const std::size_t at = slot.buf.size();
    const std::int64_t time = spdlog::log_clock::now().time_since_epoch().count();
    slot.buf.append(HEADER, '\0');
    fill(slot.buf);
    const auto len = static_cast<std::uint32_t>(slot.buf.size() - at - HEADER);
    std::memcpy(slot.buf.data() + at, &time, sizeof time);
    std::memcpy(slot.buf.data() + at + sizeof time, &len, sizeof len);
  }

  // Returns once every line queued before the call has been written.
  void flush() {
    if (::getpid() != owner_) return;  // a forked child has no writer thread to wait for
    std::unique_lock lk(mu_);
    if (closing_) {
      lk.unlock();
      drain();  // the writer thread has ended or is taking its last round
      return;
    }
    const std::uint64_t ticket = ++asked_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_ >= ticket; });
  }

 private:
  static constexpr std::size_t HEADER = sizeof(std::int64_t) + sizeof(std::uint32_t);

  struct Slot {
    std::mutex mu;
    std::string buf;           // lines queued by the owning thread (under mu)
    std::uint64_t dropped = 0;  // under mu
    bool ended = false;         // the owning thread has ended (under mu)
    std::string taken;          // the writer's: the lines of this round
    std::size_t at = 0;         // the writer's: next unwritten line in `taken`
  };

  // The thread's slot, registered on its first line; marked ended when the thread ends, and let go
  // by the writer once its last lines are out.
  Slot& local_slot() {
    struct Local {
      std::shared_ptr<Slot> slot;
      ~Local() {
        if (!slot) return;
        std::lock_guard lk(slot->mu);
        slot->ended = true;
      }
    };
    thread_local Local local;
    if (!local.slot) {
      local.slot = std::make_shared<Slot>();
      std::lock_guard lk(slots_mu_);
      slots_.push_back(local.slot);
    }
    return *local.slot;
  }

  void loop() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait_for(lk, PERIOD, [&] { return asked_ != done_ || closing_; });
      const std::uint64_t ticket = asked_;
      const bool last = closing_;
      lk.unlock();
      drain();
      lk.lock();
      done_ = ticket;
      cv_.notify_all();
      if (last) return;
    }
  }

 public:
  // Writes what is queued and ends the writer thread; from then on each flush writes on its
  // caller's thread.
  void close() {
    if (::getpid() != owner_) return;
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void drain() {
    std::lock_guard only(drain_mu_);  // the writer's round and a flush after close never overlap
    {
      std::lock_guard lk(slots_mu_);
      round_ = slots_;
    }
    std::uint64_t lost = 0;
    bool ended = false;
    {
      std::vector<std::unique_lock<std::mutex>> locks;
      locks.reserve(round_.size());
      for (auto& s : round_) locks.emplace_back(s->mu);
      for (auto& s : round_) {
        s->taken.clear();  // keeps its capacity: it becomes the thread's next buffer
        s->taken.swap(s->buf);
        s->at = 0;
        lost += s->dropped;
        s->dropped = 0;
        ended = ended || s->ended;
      }
    }
    // Each thread's lines are in time order; the merge takes the earliest head each time.
    lines_.clear();
    while (true) {
      Slot* next = nullptr;
      std::int64_t best = 0;
      for (auto& s : round_) {
        if (s->at >= s->taken.size()) continue;
        std::int64_t t;
        std::memcpy(&t, s->taken.data() + s->at, sizeof t);
        if (!next || t < best) {
          next = s.get();
          best = t;
        }
      }
      if (!next) break;
      std::uint32_t len;
      std::memcpy(&len, next->taken.data() + next->at + sizeof best, sizeof len);
      lines_.push_back({spdlog::log_clock::time_point(spdlog::log_clock::duration(best)),
                        std::string_view(next->taken.data() + next->at + HEADER, len)});
      next->at += HEADER + len;
    }
    app::logging::write_lines(*logger_, spdlog::level::info, lines_);
    if (lines_.capacity() > 65536) std::vector<app::logging::Line>().swap(lines_);
    for (auto& s : round_)
      if (s->taken.capacity() > MAX_PENDING_BYTES) std::string().swap(s->taken);
    if (ended) {
      // A slot whose thread has ended and whose lines are all out is let go.
      std::lock_guard lk(slots_mu_);
      std::erase_if(slots_, [](const std::shared_ptr<Slot>& s) {
        std::lock_guard sl(s->mu);
        return s->ended && s->buf.empty();
      });
    }
    round_.clear();
    if (lost) logger_->warn("{} access log lines were dropped: the log could not keep up", lost);
  }

  std::shared_ptr<spdlog::logger> logger_;
  const pid_t owner_ = ::getpid();
  std::mutex slots_mu_;  // registration of a thread's slot (once per thread) and the writer's round
  std::vector<std::shared_ptr<Slot>> slots_;
  std::vector<std::shared_ptr<Slot>> round_;      // the writer's
  std::vector<app::logging::Line> lines_;         // the writer's
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t asked_ = 0, done_ = 0;
  bool closing_ = false;  // under mu_
  std::mutex drain_mu_;
  std::thread thread_;    // last: started once every member it reads exists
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
  writer().push([&](std::string& out) {
    const auto& a = record.args;
    if (a.size() >= 5) {
      append_arg(out, a[0]);
      out += " - \"";
      append_arg(out, a[1]);
      out += ' ';
      append_arg(out, a[2]);
      out += " HTTP/";
      append_arg(out, a[3]);
      out += "\" ";
      append_arg(out, a[4]);
    } else {
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ' ';
        append_arg(out, a[i]);
      }
    }
  });
}

void write_request(std::string_view client_host, unsigned short client_port, std::string_view method,
                   std::string_view target, std::string_view http_version, long long status) {
  static auto logger = app::logging::get(LOGGER);
  if (!logger->should_log(spdlog::level::info)) return;
  const Config& c = config();
  if (!c.standard_only) {
    std::string client(client_host);
    client += ':';
    append_number(client, client_port);
    return write(Record{{std::move(client), std::string(method), std::string(target), std::string(http_version), status}});
  }
  std::string redacted;
  if (!c.filters.empty() && target_needs_redaction(target)) {
    redacted = redact_target(target);
    target = redacted;
  }
  writer().push([&](std::string& out) {
    out += client_host;
    out += ':';
    append_number(out, client_port);
    out += " - \"";
    out += method;
    out += ' ';
    out += target;
    out += " HTTP/";
    out += http_version;
    out += "\" ";
    append_number(out, status);
  });
}

void flush() { writer().flush(); }

void close() { writer().close(); }

}  // namespace app::access_log
