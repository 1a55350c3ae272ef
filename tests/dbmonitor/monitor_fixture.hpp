#pragma once
// A monitor whose clock, engine registry, meter and host files are under the test's control.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/db/engine.hpp"
#include "app/db_monitor/monitor.hpp"
#include "fakes/ops_alert_recorder.hpp"
#include "support/test_support.hpp"

namespace montest {

namespace mon = app::db_monitor;

// Adds `n` observations of `seconds` each to the meter snapshot `m`.
inline void observe(mon::MeterSnapshot& m, const std::string& db, const std::string& op, double seconds,
                    int n = 1, const std::string& outcome = "ok") {
  auto& s = m.operations[{db, op, outcome}];
  for (int k = 0; k < n; ++k) {
    s.count += 1;
    s.sum += seconds;
    for (std::size_t i = 0; i < mon::BUCKETS.size(); ++i)
      if (seconds <= mon::BUCKETS[i]) s.buckets[i] += 1;
  }
}

struct Harness {
  double clock = 1000.0;
  mon::EngineMap engines;
  mon::MeterSnapshot meter;
  bool meter_fails = false;
  qvtest::TempDir dir;  // holds empty stand-ins for /proc and the cgroup folder

  std::shared_ptr<mon::Monitor> make(mon::Config config = {}) {
    mon::Sources s;
    s.clock = [this] { return clock; };
    s.engines = [this] { return engines; };
    s.meter = [this] {
      if (meter_fails) throw std::runtime_error("meter unavailable");
      return meter;
    };
    s.resources = mon::Resources((dir.path() / "proc").string(), (dir.path() / "cgroup").string(),
                                 [this] { return clock; });
    return std::make_shared<mon::Monitor>(config, std::move(s));
  }

  // A SQLite file database with one table, so the file exists.
  std::shared_ptr<const app::db::Engine> file_engine(const std::string& name) {
    auto e = app::db::Engine::create("sqlite:///" + (dir.path() / name).string());
    e->connect().exec("CREATE TABLE IF NOT EXISTS t (x INTEGER)");
    return e;
  }
};

}  // namespace montest
