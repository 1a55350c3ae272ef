#pragma once
// Process log: one stderr sink shared by named loggers, lines of the form
// "YYYY-MM-DD HH:MM:SS,mmm LEVEL name: message" with the level names DEBUG, INFO, WARNING,
// ERROR and CRITICAL. Every module logs through `app::logging::get("app.module")`.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace app::logging {

// Raised when LOG_LEVEL names a level the log does not know; start-up ends with status 1.
class UnknownLevel : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Level from its name, any letter case ("debug", "INFO", "WARNING", "WARN", "ERROR", "CRITICAL",
// "FATAL", "NOTSET"); nullopt for a name the log does not know.
std::optional<spdlog::level::level_enum> parse_level(std::string_view name);

// Sets the process-wide level and format. Throws UnknownLevel for an unknown name.
void configure(std::string_view level_name);

// Reads LOG_LEVEL (default "INFO") and configures the log; throws UnknownLevel.
void configure_from_env();

// The named logger (created on first use, sharing the one stderr sink and the current level).
std::shared_ptr<spdlog::logger> get(const std::string& name);

// A line made earlier, with the time it was made; the text stays owned by the caller.
struct Line {
  spdlog::log_clock::time_point time;
  std::string_view text;
};
// Writes lines of `logger` at `level` in order, as if each had been logged at its own time: the
// process's stderr receives the whole batch in one write, formatted into a buffer kept from batch
// to batch; other sinks (test captures) line by line. For writers that log off the request path
// (the access log).
void write_lines(const spdlog::logger& logger, spdlog::level::level_enum level, const std::vector<Line>& lines);

// Tests capture log lines by adding a sink; returns a handle that removes it on destruction.
class CaptureSink;
std::shared_ptr<CaptureSink> capture();
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual std::string text() const = 0;  // every captured line, each ending in "\n"
  virtual void clear() = 0;
};

}  // namespace app::logging
