#include "app/db_monitor/resources.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "app/compat/numbers.hpp"

namespace app::db_monitor {

namespace {

// A section that cannot produce its figure throws this; it is caught per section.
struct Unavailable {};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Unavailable{};
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw Unavailable{};
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

long long integer(const std::string& text) {
  auto v = app::compat::numbers::parse_int(text);
  if (!v) throw Unavailable{};
  return *v;
}

double clamp01(double x) { return std::min(1.0, std::max(0.0, x)); }

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Resources::Resources(std::string proc, std::string cgroup, std::function<double()> monotonic)
    : proc_(std::move(proc)), cgroup_(std::move(cgroup)), monotonic_(std::move(monotonic)) {
  if (!monotonic_) monotonic_ = steady_seconds;
}

nlohmann::ordered_json Resources::sample() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Four independent sections: one that fails adds nothing and keeps its stored reading.
  for (auto section : {&Resources::host_cpu, &Resources::host_memory, &Resources::group_memory,
                       &Resources::group_cpu}) {
    try {
      (this->*section)(out);
    } catch (const Unavailable&) {
    }
  }
  return out;
}

void Resources::host_cpu(nlohmann::ordered_json& out) {
  auto lines = lines_of(read_text(proc_ + "/stat"));
  if (lines.empty()) throw Unavailable{};
  auto fields = fields_of(lines.front());
  std::vector<long long> ticks;
  for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) ticks.push_back(integer(fields[i]));
  if (ticks.size() < 5) throw Unavailable{};
  long long total = 0;
  for (auto t : ticks) total += t;
  long long idle = ticks[3] + ticks[4];
  if (previous_) {
    long long delta = total - previous_->total;
    if (delta > 0) {
      out["cpu_busy_ratio"] = clamp01(1.0 - static_cast<double>(idle - previous_->idle) / delta);
      out["cpu_iowait_ratio"] = clamp01(static_cast<double>(ticks[4] - previous_->iowait) / delta);
    }
  }
  previous_ = HostCpu{total, idle, ticks[4]};
}

void Resources::host_memory(nlohmann::ordered_json& out) {
  std::map<std::string, long long> values;
  for (const auto& line : lines_of(read_text(proc_ + "/meminfo"))) {
    auto fields = fields_of(line);
    if (fields.size() < 2) throw Unavailable{};
    values[line.substr(0, line.find(':'))] = integer(fields[1]) * 1024;
  }
  auto total = values.find("MemTotal");
  auto available = values.find("MemAvailable");
  if (total == values.end() || available == values.end() || total->second == 0) throw Unavailable{};
  out["memory_used_ratio"] =
      1.0 - static_cast<double>(available->second) / static_cast<double>(total->second);
}

void Resources::group_memory(nlohmann::ordered_json& out) {
  long long maximum = integer(read_text(cgroup_ + "/memory.max"));
  long long current = integer(read_text(cgroup_ + "/memory.current"));
  if (maximum > 0) {
    double so_far = out.contains("memory_used_ratio") ? out["memory_used_ratio"].get<double>() : 0.0;
    out["memory_used_ratio"] = std::max(so_far, static_cast<double>(current) / static_cast<double>(maximum));
  }
}

void Resources::group_cpu(nlohmann::ordered_json& out) {
  auto limit = fields_of(read_text(cgroup_ + "/cpu.max"));
  if (limit.size() != 2) throw Unavailable{};
  long long quota = integer(limit[0]);
  long long period = integer(limit[1]);
  if (period == 0) throw Unavailable{};
  double cores = static_cast<double>(quota) / static_cast<double>(period);
  std::map<std::string, std::string> stat;
  for (const auto& line : lines_of(read_text(cgroup_ + "/cpu.stat"))) {
    auto fields = fields_of(line);
    if (fields.size() != 2) throw Unavailable{};
    stat[fields[0]] = fields[1];
  }
  auto usage = stat.find("usage_usec");
  if (usage == stat.end()) throw Unavailable{};
  double now = monotonic_();
  double used = static_cast<double>(integer(usage->second)) / 1000000.0;
  if (previous_cgroup_ && cores > 0 && now > previous_cgroup_->clock) {
    double share = std::min(1.0, (used - previous_cgroup_->used) / ((now - previous_cgroup_->clock) * cores));
    double so_far = out.contains("cpu_busy_ratio") ? out["cpu_busy_ratio"].get<double>() : 0.0;
    out["cpu_busy_ratio"] = std::max(so_far, share);
  }
  previous_cgroup_ = GroupCpu{now, used};
}

}  // namespace app::db_monitor
