#include "startup/service.hpp"

#include <string_view>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace startuptest {
namespace fs = std::filesystem;

TempBundle::TempBundle() {
  std::error_code ec;
  fs::create_hard_link(qvtest::bundle_dir() / "desktop_main", exe(), ec);
  if (ec) fs::copy_file(qvtest::bundle_dir() / "desktop_main", exe());
  fs::create_directories(path() / "backend");
  fs::copy(qvtest::source_dir() / "backend" / "alembic", path() / "backend" / "alembic", fs::copy_options::recursive);
  fs::create_directories(data());
}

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

std::map<std::string, std::string> dev_env(const TempBundle& bundle, unsigned short port,
                                           std::map<std::string, std::string> extra) {
  extra.emplace("QV_PORT", std::to_string(port));
  extra.emplace("QV_DEV_CREDENTIAL_FILE", qvtest::write_dev_credential(bundle.path(), DEV_SECRET).string());
  return extra;
}

extern "C" char** environ;

Service::Service(const fs::path& exe, std::map<std::string, std::string> env, int inherit_fd) {
  env.emplace("QV_QUOTE_BASE_URL", "http://127.0.0.1:9");
  env.emplace("QV_FRANKFURTER_URL", "http://127.0.0.1:9");
  qvtest::ChildEnv child_env(std::move(env));
  std::string exe_text = exe.string();
  char* argv[] = {exe_text.data(), nullptr};

  const std::string log_path = (logdir_.path() / "stderr.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (inherit_fd >= 0) {
    // Clears close-on-exec on the child's copy only.
    int flags = ::fcntl(inherit_fd, F_GETFD);
    ::fcntl(inherit_fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  int rc = ::posix_spawn(&pid_, exe_text.c_str(), &actions, nullptr, argv, child_env.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + exe_text);
}

Service::~Service() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

namespace {
int decode(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }
}  // namespace

bool Service::wait_listening(unsigned short port) {
  for (int i = 0; i < 1200; ++i) {
    int st;
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = decode(st);
    if (status_) return false;
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int Service::wait() {
  if (status_) return *status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = decode(st);
  return *status_;
}

std::optional<int> Service::wait_for(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = decode(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int Service::stop(int sig) {
  if (!status_) ::kill(pid_, sig);
  return wait();
}

std::string Service::log() const { return qvtest::read_file(logdir_.path() / "stderr.log"); }

namespace {
std::size_t on_body(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
std::size_t on_header(char* p, std::size_t size, std::size_t n, void* out) {
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}
}  // namespace

namespace {
Reply request(unsigned short port, const std::string& path, const std::vector<std::string>& headers,
              const std::string* body, const char* method = nullptr) {
  Reply r;
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  if (body) {
    list = curl_slist_append(list, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (method) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    if (std::string_view(method) == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  }
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}
}  // namespace

Reply get(unsigned short port, const std::string& path, const std::vector<std::string>& headers) {
  return request(port, path, headers, nullptr);
}

Reply post(unsigned short port, const std::string& path, const std::string& body,
           const std::vector<std::string>& headers) {
  return request(port, path, headers, &body);
}

Reply call(unsigned short port, const std::string& method, const std::string& path, const std::string* body,
           const std::vector<std::string>& headers) {
  return request(port, path, headers, body, method.c_str());
}

}  // namespace startuptest
