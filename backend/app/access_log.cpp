#include "app/access_log.hpp"

#include <mutex>
#include <set>

#include "app/logging.hpp"
#include "app/web/url.hpp"

namespace app::access_log {
namespace {

struct State {
  std::mutex mu;
  std::set<std::string> drop_query_paths;
  std::vector<std::shared_ptr<const Filter>> filters;
};

State& state() {
  static State* s = new State();
  return *s;
}

bool drops_query(std::string_view path) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.drop_query_paths.count(std::string(path)) > 0;
}

std::string arg_text(const Arg& a) {
  if (const auto* s = std::get_if<std::string>(&a)) return *s;
  return std::to_string(std::get<long long>(a));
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
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.drop_query_paths.insert(std::move(path));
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
  auto& s = state();
  std::lock_guard lk(s.mu);
  for (const auto& f : s.filters)
    if (dynamic_cast<const AccessLogFilter*>(f.get())) return;
  s.filters.push_back(std::make_shared<AccessLogFilter>());
}

void add_filter(std::shared_ptr<const Filter> filter) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.filters.push_back(std::move(filter));
}

std::vector<std::shared_ptr<const Filter>> filters() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.filters;
}

void write(Record record) {
  static auto logger = app::logging::get(LOGGER);
  if (!logger->should_log(spdlog::level::info)) return;
  for (const auto& f : filters())
    if (!f->filter(record)) return;
  if (record.args.size() >= 5) {
    logger->info("{} - \"{} {} HTTP/{}\" {}", arg_text(record.args[0]), arg_text(record.args[1]),
                 arg_text(record.args[2]), arg_text(record.args[3]), arg_text(record.args[4]));
  } else {
    std::string line;
    for (const auto& a : record.args) {
      if (!line.empty()) line.push_back(' ');
      line += arg_text(a);
    }
    logger->info("{}", line);
  }
}

}  // namespace app::access_log
