#include "app/core/logging.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

namespace app::logging {
namespace {

// The level names the log lines carry (Python's logging names, not spdlog's).
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %v");
  return f;
}

// The process's stderr; a batch of lines leaves in one write.
class StderrSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The batch is formatted by hand into one buffer kept between batches (a fresh buffer of a
  // megabyte per batch is mapped and unmapped each time, and every unmapping interrupts the other
  // threads of the process to flush their address translations). The date and time up to the
  // second are formatted once per second. The lines are exactly those of the pattern formatter.
  void write_many(const std::vector<spdlog::details::log_msg>& msgs) {
    std::lock_guard lk(this->mutex_);
    batch_.clear();
    for (const auto& m : msgs)
      if (should_log(m.level)) append_line(m);
    if (!batch_.empty()) {
      std::fwrite(batch_.data(), 1, batch_.size(), stderr);
      std::fflush(stderr);
    }
    if (batch_.capacity() > KEEP_BYTES) std::string().swap(batch_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t out;
    this->formatter_->format(msg, out);
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  static constexpr std::size_t KEEP_BYTES = 8u << 20;

  void append_line(const spdlog::details::log_msg& m) {
    using namespace std::chrono;
    const auto since = m.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since);
    if (!prefix_valid_ || secs != prefix_second_) {
      std::tm tm = spdlog::details::os::localtime(static_cast<std::time_t>(secs.count()));
      char buf[64];
      std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S,", &tm);
      prefix_.assign(buf, n);
      prefix_second_ = secs;
      prefix_valid_ = true;
    }
    batch_ += prefix_;
    const auto ms = static_cast<unsigned>((duration_cast<milliseconds>(since) - duration_cast<milliseconds>(secs)).count());
    const char digits[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10)};
    batch_.append(digits, 3);
    batch_ += ' ';
    batch_ += level_name(m.level);
    batch_ += ' ';
    batch_.append(m.logger_name.data(), m.logger_name.size());
    batch_ += ": ";
    batch_.append(m.payload.data(), m.payload.size());
    batch_ += '\n';
  }

  std::string batch_;
  std::string prefix_;
  std::chrono::seconds prefix_second_{0};
  bool prefix_valid_ = false;
};

// Every logger's one sink: stderr plus whatever tests attach.
class RootSink : public spdlog::sinks::dist_sink<std::mutex> {
 public:
  void write_many(const std::vector<spdlog::details::log_msg>& msgs) {
    std::lock_guard lk(this->mutex_);
    for (const auto& sink : this->sinks_) {
      if (auto* err = dynamic_cast<StderrSink*>(sink.get())) {
        err->write_many(msgs);
        continue;
      }
      for (const auto& m : msgs)
        if (sink->should_log(m.level)) sink->log(m);
      sink->flush();
    }
  }
};

struct State {
  std::mutex mu;
  std::shared_ptr<RootSink> root;
  spdlog::level::level_enum level = spdlog::level::info;
  State() {
    root = std::make_shared<RootSink>();
    auto err = std::make_shared<StderrSink>();
    root->add_sink(err);
    root->set_formatter(make_formatter());
  }
};

State& state() {
  static State* s = new State();  // never destroyed: loggers may log during exit
  return *s;
}

class CaptureImpl : public CaptureSink, public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() const override {
    std::lock_guard lk(const_cast<std::mutex&>(this->mutex_));
    return buf_;
  }
  void clear() override {
    std::lock_guard lk(this->mutex_);
    buf_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t out;
    this->formatter_->format(msg, out);
    buf_.append(out.data(), out.size());
  }
  void flush_() override {}

 private:
  std::string buf_;
};

class CaptureHandle : public CaptureSink {
 public:
  explicit CaptureHandle(std::shared_ptr<CaptureImpl> impl) : impl_(std::move(impl)) {}
  ~CaptureHandle() override { state().root->remove_sink(impl_); }
  std::string text() const override { return impl_->text(); }
  void clear() override { impl_->clear(); }

 private:
  std::shared_ptr<CaptureImpl> impl_;
};

}  // namespace

std::optional<spdlog::level::level_enum> parse_level(std::string_view name) {
  // Full Unicode upper-casing, so the names that upper-case to a known level ("warn\u0131ng") are
  // known too, exactly as a case-insensitive lookup by upper-cased name would find them.
  std::string up;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(up);
  if (up == "DEBUG" || up == "NOTSET") return spdlog::level::debug;
  if (up == "INFO") return spdlog::level::info;
  if (up == "WARNING" || up == "WARN") return spdlog::level::warn;
  if (up == "ERROR") return spdlog::level::err;
  if (up == "CRITICAL" || up == "FATAL") return spdlog::level::critical;
  return std::nullopt;
}

void configure(std::string_view level_name) {
  auto lvl = parse_level(level_name);
  if (!lvl) throw UnknownLevel("Unknown level: '" + std::string(level_name) + "'");
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.level = *lvl;
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->set_level(*lvl); });
}

void configure_from_env() {
  const char* v = std::getenv("LOG_LEVEL");
  configure(v ? v : "INFO");
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (auto l = spdlog::get(name)) return l;
  auto l = std::make_shared<spdlog::logger>(name, s.root);
  l->set_level(s.level);
  l->flush_on(spdlog::level::trace);
  spdlog::register_logger(l);
  return l;
}

void write_lines(const spdlog::logger& logger, spdlog::level::level_enum level, const std::vector<Line>& lines) {
  if (lines.empty()) return;
  std::vector<spdlog::details::log_msg> msgs;
  msgs.reserve(lines.size());
  for (const auto& l : lines) msgs.emplace_back(l.time, spdlog::source_loc{}, logger.name(), level, l.text);
  state().root->write_many(msgs);
}

std::shared_ptr<CaptureSink> capture() {
  auto impl = std::make_shared<CaptureImpl>();
  impl->set_formatter(make_formatter());
  state().root->add_sink(impl);
  return std::make_shared<CaptureHandle>(impl);
}

}  // namespace app::logging
