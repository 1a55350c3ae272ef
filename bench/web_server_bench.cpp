// Requests per second, latency percentiles and non-2xx answers of the assembled desktop service
// (every layer, the launch secret, the access log at its default level) measured by wrk at 1, 16,
// 64 and 256 connections on GET /api/session and on a static file of the same size. The service is
// the bundle's own executable started in a temporary bundle; its resident memory is read after each
// round. With --nginx-url the same static file served by nginx is measured in the same run,
// interleaved with the service, and each row shows the service's share of nginx's throughput
// (bench/web_server_vs_nginx starts nginx and passes the URL).
//
// First, the service's memory while `--refused-bodies` clients (20) each send a foreign request with
// a 32 MB body: a request the launch guard refuses must cost no body memory.
//
// Usage: web_server_bench [--seconds N] [--rounds N] [--nginx-url URL] [--conns 1,16,64,256]
//                         [--refused-bodies N] [--bundle DIR (another build's bundle, to compare)]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "wrk.hpp"

namespace fs = std::filesystem;

namespace {

using qvbench::Figures;
using qvbench::run_wrk;

const std::string SECRET = "bench-secret-0123456789-0123456789-0123456789";
// The exact answer of GET /api/session on an empty data folder; the static file has its size.
const std::string SESSION_BODY = R"({"ephemeral":false,"empty":true,"user":null,"desktop":true})";

unsigned short free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool listening(unsigned short port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

extern "C" char** environ;

// The service in a bundle of its own: the executable linked in beside the migrations, the front
// end with the bench file, an empty data folder and a development launch record.
class Service {
 public:
  Service(unsigned short port, const fs::path& bundle) : port_(port) {
    const fs::path root = dir_.path();
    std::error_code ec;
    fs::create_hard_link(bundle / "desktop_main", root / "desktop_main", ec);
    if (ec) fs::copy_file(bundle / "desktop_main", root / "desktop_main");
    fs::create_directories(root / "backend");
    fs::copy(bundle / "backend" / "alembic", root / "backend" / "alembic", fs::copy_options::recursive);
    fs::create_directories(root / "frontend" / "dist");
    fs::copy(bundle / "frontend" / "dist", root / "frontend" / "dist", fs::copy_options::recursive);
    qvtest::write_file(root / "frontend" / "dist" / "bench.json", SESSION_BODY);
    fs::create_directories(root / "data");
    const fs::path cred = root / "launch.json";
    qvtest::write_file(cred, R"({"secret": ")" + SECRET + R"("})");
    fs::permissions(cred, fs::perms::owner_read | fs::perms::owner_write);

    std::vector<std::string> env = {"QV_PORT=" + std::to_string(port), "QV_DEV_CREDENTIAL_FILE=" + cred.string(),
                                    "LOG_LEVEL=INFO", "HOME=" + root.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = (root / "desktop_main").string();
    char* argv[] = {exe.data(), nullptr};
    log_ = (root / "stderr.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
    for (int i = 0; i < 600 && !listening(port); ++i) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the service ended at start-up:\n" + qvtest::read_file(log_));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  // Resident and peak resident memory in kB, from /proc.
  std::pair<long, long> rss_kb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    long rss = -1, hwm = -1;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
      if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
    }
    return {rss, hwm};
  }
  unsigned short port() const { return port_; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  qvtest::TempDir dir_;
  unsigned short port_;
  pid_t pid_ = -1;
  std::string log_;
};


// `count` clients at once, each sending a foreign-Host request with a `mb` MB body to the largest
// body route, body and all, as a careless or hostile local client would. Answers the status lines.
std::vector<std::string> send_refused_bodies(unsigned short port, int count, int mb) {
  std::vector<std::string> status(count);
  std::vector<std::thread> threads;
  const std::size_t bytes = static_cast<std::size_t>(mb) << 20;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return;
      }
      std::string head = "POST /api/divuruvav-sync/snapshot HTTP/1.1\r\nHost: evil.example\r\nContent-Type: "
                         "application/octet-stream\r\nContent-Length: " +
                         std::to_string(bytes) + "\r\n\r\n";
      ::send(s, head.data(), head.size(), MSG_NOSIGNAL);
      static const std::string block(1 << 20, 'x');
      for (std::size_t sent = 0; sent < bytes;) {
        ssize_t n = ::send(s, block.data(), std::min(block.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      char buf[512];
      ssize_t n = ::recv(s, buf, sizeof buf - 1, 0);
      if (n > 0) {
        std::string text(buf, static_cast<std::size_t>(n));
        status[i] = text.substr(0, text.find("\r\n"));
      }
      ::close(s);
    });
  }
  for (auto& t : threads) t.join();
  return status;
}

std::vector<int> parse_conns(const std::string& s) {
  std::vector<int> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, rounds = 1, refused = 20;
  std::string nginx_url;
  fs::path bundle = qvtest::bundle_dir();
  std::vector<int> conns = {1, 16, 64, 256};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") seconds = std::max(1, std::atoi(v.c_str()));
    else if (k == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
    else if (k == "--nginx-url") nginx_url = v;
    else if (k == "--conns") conns = parse_conns(v);
    else if (k == "--bundle") bundle = v;
    else if (k == "--refused-bodies") refused = std::max(0, std::atoi(v.c_str()));
    else {
      std::cerr << "usage: web_server_bench [--seconds N] [--rounds N] [--nginx-url URL] [--conns 1,16,64,256] [--refused-bodies 20] [--bundle DIR]\n";
      return 2;
    }
  }
  try {
    Service svc(free_port(), bundle);
    const fs::path script = svc.dir() / "secret.lua";
    qvtest::write_file(script, "wrk.headers[\"x-quorvella-desktop\"] = \"" + SECRET + "\"\n");
    const std::string base = "http://127.0.0.1:" + std::to_string(svc.port());
    struct Target {
      std::string name, url;
    };
    std::vector<Target> targets = {{"service GET /api/session", base + "/api/session"},
                                   {"service GET /bench.json", base + "/bench.json"}};
    if (!nginx_url.empty()) targets.push_back({"nginx (1 worker) same file", nginx_url});

    auto [rss0, hwm0] = svc.rss_kb();
    std::printf("service pid RSS at start: %ld kB; %d s per run, body %zu bytes\n", rss0, seconds,
                SESSION_BODY.size());
    if (refused > 0) {
      auto statuses = send_refused_bodies(svc.port(), refused, 32);
      std::map<std::string, int> tally;
      for (const auto& st : statuses) ++tally[st.empty() ? "(no answer)" : st];
      auto [rss1, hwm1] = svc.rss_kb();
      std::printf("%d refused 32 MB bodies: RSS %ld kB -> %ld kB, peak %ld kB -> %ld kB; answers:", refused, rss0,
                  rss1, hwm0, hwm1);
      for (const auto& [st, n] : tally) std::printf(" %d x '%s'", n, st.c_str());
      std::printf("\n");
    }
    run_wrk(targets[0].url, 16, 1, script);  // warm-up: first connections, first statements
    for (int round = 1; round <= rounds; ++round) {
      std::printf("\n== round %d\n%-30s %6s %12s %10s %10s %10s %9s\n", round, "target", "conns", "req/s",
                  "p50 ms", "p99 ms", "non-2xx", "sock err");
      for (int c : conns) {
        std::map<std::string, Figures> row;
        for (const auto& t : targets) {
          Figures f = run_wrk(t.url, c, seconds, script);
          row[t.name] = f;
          std::printf("%-30s %6d %12.0f %10.3f %10.3f %10lld %9lld\n", t.name.c_str(), c, f.rps, f.p50_ms, f.p99_ms,
                      f.non2xx, f.socket_errors);
          std::fflush(stdout);
        }
        if (!nginx_url.empty()) {
          const double ng = row[targets[2].name].rps;
          if (ng > 0)
            std::printf("%-30s %6d   session %.2f x nginx, static %.2f x nginx\n", "ratio", c,
                        row[targets[0].name].rps / ng, row[targets[1].name].rps / ng);
        }
      }
      auto [rss, hwm] = svc.rss_kb();
      std::printf("service RSS after round %d: %ld kB (peak %ld kB)\n", round, rss, hwm);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::cerr << "web_server_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
