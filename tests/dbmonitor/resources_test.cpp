#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/db_monitor/resources.hpp"
#include "support/test_support.hpp"

namespace mon = app::db_monitor;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Files of one reading; an absent entry leaves the file as it was, an empty text removes it.
using Files = std::map<std::string, std::string>;

struct Tree {
  qvtest::TempDir dir;
  double clock = 100.0;
  mon::Resources resources{(dir.path() / "proc").string(), (dir.path() / "cgroup").string(), [this] { return clock; }};

  void write(const Files& files) {
    for (const auto& [name, text] : files) {
      auto p = dir.path() / name;
      fs::create_directories(p.parent_path());
      if (text.empty()) fs::remove(p);
      else qvtest::write_file(p, text);
    }
  }
};

const char* MEMINFO = "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n";

}  // namespace

TEST(DbMonitorResources, SamplesFixtureTrees) {
  struct Reading {
    double clock;
    Files files;
    const char* expected;  // the sample as JSON
  };
  struct Case {
    const char* name;
    std::vector<Reading> readings;
  };
  const Case cases[] = {
      {"host memory on the first sample, CPU from the second",
       {{100, {{"proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4 5\n"}, {"proc/meminfo", MEMINFO}},
         R"({"memory_used_ratio":0.75})"},
        {160, {{"proc/stat", "cpu  150 0 150 800 200 0 0 0 0 0\n"}},
         R"({"cpu_busy_ratio":0.33333333333333337,"cpu_iowait_ratio":0.3333333333333333,"memory_used_ratio":0.75})"}}},
      {"unchanged totals give no CPU share",
       {{100, {{"proc/stat", "cpu 1 0 1 8 0 0 0 0\n"}}, "{}"},
        {160, {}, "{}"},
        {220, {{"proc/stat", "cpu 2 0 1 8 0 0 0 0\n"}}, R"({"cpu_busy_ratio":1.0,"cpu_iowait_ratio":0.0})"}}},
      {"a short stat line keeps the previous reading",
       {{100, {{"proc/stat", "cpu 10 0 10 80 0\n"}}, "{}"},
        {160, {{"proc/stat", "cpu 20 0 20 80\n"}}, "{}"},
        {220, {{"proc/stat", "cpu 20 0 20 160 0\n"}}, R"({"cpu_busy_ratio":0.19999999999999996,"cpu_iowait_ratio":0.0})"}}},
      {"container memory wins when higher",
       {{100, {{"proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n"}, {"cgroup/memory.max", "400\n"},
               {"cgroup/memory.current", "300\n"}},
         R"({"memory_used_ratio":0.75})"},
        {160, {{"cgroup/memory.max", "max\n"}}, R"({"memory_used_ratio":0.5})"}}},
      {"container CPU against its quota",
       {{100, {{"cgroup/cpu.max", "200000 100000\n"}, {"cgroup/cpu.stat", "usage_usec 1000000\nuser_usec 5\n"}}, "{}"},
        {101, {{"cgroup/cpu.stat", "usage_usec 2000000\nuser_usec 5\n"}}, R"({"cpu_busy_ratio":0.5})"},
        {102, {{"cgroup/cpu.stat", "usage_usec 1000000\nuser_usec 5\n"}}, R"({"cpu_busy_ratio":0.0})"}}},
      {"no quota means no container figure",
       {{100, {{"cgroup/cpu.max", "max 100000\n"}, {"cgroup/cpu.stat", "usage_usec 1000000\n"}}, "{}"},
        {101, {{"cgroup/cpu.stat", "usage_usec 9000000\n"}}, "{}"}}},
      {"malformed files yield nothing",
       {{100, {{"proc/stat", ""}, {"proc/meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\n"},
               {"cgroup/cpu.max", "100000 0\n"}, {"cgroup/cpu.stat", "usage_usec 5 extra\n"}},
         "{}"},
        {101, {{"proc/meminfo", "MemTotal: 1000 kB\nBroken\nMemAvailable: 0 kB\n"}}, "{}"}}},
      {"missing folders", {{100, {}, "{}"}, {160, {}, "{}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    for (const auto& r : c.readings) {
      t.write(r.files);
      t.clock = r.clock;
      EXPECT_EQ(t.resources.sample().dump(), r.expected) << "at " << r.clock;
    }
  }
}

TEST(DbMonitorResources, FailingSectionsStoreNoReading) {
  Tree t;
  t.write({{"cgroup/cpu.max", "max 100000\n"}, {"cgroup/cpu.stat", "usage_usec 1\n"}, {"proc/stat", "cpu 1 2 3 4\n"}});
  t.resources.sample();
  t.resources.sample();
  EXPECT_FALSE(t.resources.previous_cgroup().has_value());
  EXPECT_FALSE(t.resources.previous().has_value());
  t.write({{"proc/stat", "cpu 1 2 3 4 5\n"}});
  t.resources.sample();
  ASSERT_TRUE(t.resources.previous().has_value());
  EXPECT_EQ(t.resources.previous()->total, 15);
  EXPECT_EQ(t.resources.previous()->idle, 9);
}
