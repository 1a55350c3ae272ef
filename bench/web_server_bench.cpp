// Requests per second and latency percentiles of a small JSON route on the real server, measured by
// wrk at 1 and 64 connections. Usage: web_server_bench [seconds per run, default 5]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/logging.hpp"
#include "app/web/server.hpp"

namespace {

int run_wrk(unsigned short port, int connections, int threads, int seconds) {
  std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                    std::to_string(seconds) + "s http://127.0.0.1:" + std::to_string(port) + "/api/ping 2>&1";
  std::cout << "== " << connections << " connection(s): " << cmd << "\n" << std::flush;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    std::cerr << "cannot start wrk\n";
    return 1;
  }
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) std::cout << buf;
  std::cout << std::flush;
  return ::pclose(p);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (seconds <= 0) seconds = 5;
  app::logging::configure("WARNING");  // keep the access log out of the measurement
  app::web::App app;
  app.get("/api/ping", [](app::web::Request&) {
    return app::web::Response::json({{"ok", true}, {"service", "quorvella"}, {"values", {1, 2, 3}}});
  });
  app::web::Server server(app);
  server.start();
  int rc = run_wrk(server.port(), 1, 1, seconds);
  rc |= run_wrk(server.port(), 64, 4, seconds);
  server.stop();
  return rc == 0 ? 0 : 1;
}
