#pragma once
// One wrk run against a URL and the figures the benchmarks report: requests per second, the median
// and 99th-percentile latency, and the answers that were no success.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qvbench {

struct Figures {
  double rps = 0;
  double p50_ms = -1, p99_ms = -1;
  long long requests = 0, non2xx = 0, socket_errors = 0;
};

// A wrk latency figure ("250.00us", "1.20ms", "2.00s") in milliseconds.
inline double to_ms(const std::string& v) {
  double x = std::atof(v.c_str());
  if (v.find("us") != std::string::npos) return x / 1000.0;
  if (v.find("ms") != std::string::npos) return x;
  if (v.find('s') != std::string::npos) return x * 1000.0;
  return x;
}

// `connections` clients for `seconds` seconds; `script` is a wrk Lua script (headers to send).
inline Figures run_wrk(const std::string& url, int connections, int seconds, const std::filesystem::path& script) {
  const int threads = std::min(connections, 4);
  std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                    std::to_string(seconds) + "s -s " + script.string() + " " + url + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot start wrk");
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  Figures f;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string a, b;
    ls >> a >> b;
    if (a == "50%") f.p50_ms = to_ms(b);
    else if (a == "99%") f.p99_ms = to_ms(b);
    else if (a == "Requests/sec:") f.rps = std::atof(b.c_str());
    else if (line.find("requests in") != std::string::npos) f.requests = std::atoll(a.c_str());
    else if (line.find("Non-2xx or 3xx responses:") != std::string::npos)
      f.non2xx = std::atoll(line.substr(line.find(':') + 1).c_str());
    else if (a == "Socket" && b == "errors:") {
      std::string word;
      while (ls >> word)
        if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) f.socket_errors += std::atoll(word.c_str());
    }
  }
  if (f.requests == 0) std::cerr << "wrk gave no figures:\n" << out;
  return f;
}

}  // namespace qvbench
