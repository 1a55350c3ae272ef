#include "app/imports/document_limits.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <semaphore>
#include <system_error>
#include <thread>

#include "app/core/child_worker.hpp"
#include "app/formats/xlsx.hpp"
#include "app/workers/pdf.hpp"

extern char** environ;

namespace app::document_limits {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMessageCut = 500;
// How long past the wall deadline an answer that has begun to arrive may take to finish arriving.
constexpr auto kAnswerGrace = std::chrono::seconds(2);
constexpr int kAnswerFd = 3;
// Hard address-space cap of the child; the resident-size samples stop a parse well before it.
constexpr rlim_t kAddressSpace = rlim_t{2} << 30;

const char* const kTooMany = "Too many documents are being parsed; retry shortly.";
const char* const kTime = "Document parsing exceeded its time limit.";
const char* const kMemory = "Document parsing exceeded its memory limit.";
const char* const kResource = "Document parsing exceeded its resource limit.";
const char* const kUnsupported = "Unsupported document type.";
const char* const kOutput = OUTPUT_TOO_LARGE;

std::counting_semaphore<2> g_jobs(2);

// Function-local so that registration works from static initialisers of a test binary as well.
struct Registry {
  std::mutex lock;
  std::map<std::string, Reader> readers;
  fs::path exe = "/proc/self/exe";
};
Registry& registry() {
  static Registry r;
  return r;
}

[[noreturn]] void sys_fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      sys_fail("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The first `n` characters of a UTF-8 text (code points, not bytes).
std::string cut_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < s.size()) {
    if (count == n) return s.substr(0, i);
    auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return s;
}

std::string serialize(bool ok, const Value& value) {
  Value pair = Value::array({ok, value});
  auto bytes = Value::to_cbor(pair);
  return std::string(bytes.begin(), bytes.end());
}

// Body of the "document" worker: args = {kind, cpu seconds, address-space cap}. Reads the raw bytes
// from its standard input and sends one length-prefixed answer on descriptor 3.
int document_worker(const std::vector<std::string>& args) {
  // The child must not outlive the service that started it.
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 1;
  ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
  ::setenv("OMP_NUM_THREADS", "1", 1);
  ::setenv("MKL_NUM_THREADS", "1", 1);
  std::string answer;
  try {
    if (args.size() < 3) throw std::runtime_error("bad worker arguments");
    const std::string& kind = args[0];
    rlimit cpu{static_cast<rlim_t>(std::stoul(args[1])), static_cast<rlim_t>(std::stoul(args[1]))};
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) sys_fail("setrlimit(RLIMIT_CPU)");
    if (auto as = std::stoull(args[2]); as > 0) {
      rlimit r{static_cast<rlim_t>(as), static_cast<rlim_t>(as)};
      if (::setrlimit(RLIMIT_AS, &r) != 0) sys_fail("setrlimit(RLIMIT_AS)");
    }
    std::string raw;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        sys_fail("reading the document");
      }
      if (n == 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    Reader reader;
    {
      std::lock_guard lk(registry().lock);
      auto it = registry().readers.find(kind);
      if (it != registry().readers.end()) reader = it->second;
    }
    if (!reader) throw DocumentLimit(kUnsupported);
    answer = serialize(true, reader(raw));
    if (answer.size() > MAX_OUTPUT) {
      answer.clear();
      answer.shrink_to_fit();
      throw DocumentLimit(kOutput);
    }
  } catch (const std::bad_alloc&) {
    answer = serialize(false, kMemory);
  } catch (const std::exception& e) {
    answer = serialize(false, cut_chars(e.what(), kMessageCut));
  } catch (...) {
    answer = serialize(false, "");
  }
  try {
    write_all(kAnswerFd, le64(answer.size()) + answer);
  } catch (...) {
  }
  ::close(kAnswerFd);
  return 0;
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Terminate (then kill) the child and its process group, and reap it.
void stop_child(pid_t pid) {
  if (!exited(pid)) {
    ::kill(-pid, SIGTERM);
    auto until = Clock::now() + std::chrono::seconds(1);
    while (!exited(pid) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);  // the group: also whatever the child may have started
  reap(pid);
}

double seconds_until(Clock::time_point t) {
  return std::chrono::duration<double>(t - Clock::now()).count();
}

// Waits for the descriptor to become readable for at most `seconds`; true when it is.
bool wait_readable(int fd, double seconds) {
  pollfd p{fd, POLLIN, 0};
  int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.999);
  int r = ::poll(&p, 1, ms);
  if (r < 0) {
    if (errno == EINTR) return false;
    sys_fail("poll");
  }
  return r > 0;
}

// Reads exactly n bytes, still under the deadline; nullopt at end-of-file or a read failure.
std::optional<std::string> read_exact(int fd, std::size_t n, Clock::time_point deadline) {
  std::string out;
  out.reserve(std::min<std::size_t>(n, 1 << 20));
  char buf[65536];
  while (out.size() < n) {
    double left = seconds_until(deadline);
    if (!wait_readable(fd, std::max(0.0, left))) {
      if (Clock::now() >= deadline) throw DocumentLimit(kTime);
      continue;
    }
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (r == 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

pid_t spawn_child(const std::string& kind, const Limits& limits, int doc_fd, int answer_fd) {
  fs::path exe;
  {
    std::lock_guard lk(registry().lock);
    exe = registry().exe;
  }
  std::error_code ec;
  if (exe == "/proc/self/exe") {
    auto real = fs::read_symlink(exe, ec);
    if (!ec) exe = real;
  }
  std::string as = "0";
#if !defined(__SANITIZE_ADDRESS__)
  as = std::to_string(static_cast<unsigned long long>(kAddressSpace));
#endif
  std::vector<std::string> args = {exe.string()};
  for (auto& a : app::child_worker::arguments(WORKER_KIND, {kind, std::to_string(limits.cpu_seconds), as}))
    args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The child gets the document on stdin, the answer pipe as descriptor 3 and nothing else of ours.
  posix_spawn_file_actions_adddup2(&fa, doc_fd, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, answer_fd, kAnswerFd);
  posix_spawn_file_actions_addclosefrom_np(&fa, kAnswerFd + 1);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    sys_fail("starting the document worker " + exe.string());
  }
  return pid;
}

}  // namespace

void register_reader(const std::string& kind, Reader reader) {
  std::lock_guard lk(registry().lock);
  registry().readers[kind] = std::move(reader);
}

void register_all() {
  app::child_worker::register_kind(WORKER_KIND, document_worker);
  app::workers::pdf::register_readers();
  app::formats::xlsx::register_reader();
}

void set_worker_executable(fs::path exe) {
  std::lock_guard lk(registry().lock);
  registry().exe = std::move(exe);
}

std::uint64_t resident_bytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  unsigned long long size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

Value parse(const std::string& kind, const std::string& raw) { return parse(kind, raw, Limits{}); }

Value parse(const std::string& kind, const std::string& raw, const Limits& limits) {
  if (!g_jobs.try_acquire()) throw DocumentLimit(kTooMany);
  struct Slot {
    ~Slot() { g_jobs.release(); }
  } slot;
  Fd doc, rd, wr;
  pid_t pid = -1;
  struct Child {
    pid_t& pid;
    ~Child() {
      if (pid > 0) stop_child(pid);
    }
  } child{pid};
  // Declared after the descriptors: the child is stopped before they are closed, the slot last.

  doc.fd = ::memfd_create("qv-document", MFD_CLOEXEC);
  if (doc.fd < 0) sys_fail("memfd_create");
  write_all(doc.fd, raw);
  if (::lseek(doc.fd, 0, SEEK_SET) < 0) sys_fail("lseek");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) sys_fail("pipe");
  rd.fd = p[0];
  wr.fd = p[1];

  pid = spawn_child(kind, limits, doc.fd, wr.fd);
  wr.reset();
  doc.reset();
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(limits.wall_seconds));
  for (;;) {
    if (wait_readable(rd.fd, std::min(limits.wait_step, std::max(0.0, seconds_until(deadline))))) break;
    if (Clock::now() >= deadline) throw DocumentLimit(kTime);
    if (resident_bytes(pid) > limits.memory_bytes) throw DocumentLimit(kMemory);
  }
  // The answer (or end-of-file) is there: a child that began sending just before the deadline is
  // not cut off halfway, but a stalled sender still cannot hold the parse open for long.
  const auto read_deadline = std::max(deadline, Clock::now() + kAnswerGrace);
  auto prefix = read_exact(rd.fd, 8, read_deadline);
  if (!prefix) throw DocumentLimit(kResource);
  std::uint64_t len = 0;
  for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>((*prefix)[static_cast<std::size_t>(i)]);
  if (len > MAX_OUTPUT) throw DocumentLimit(kResource);
  auto body = read_exact(rd.fd, static_cast<std::size_t>(len), read_deadline);
  if (!body) throw DocumentLimit(kResource);
  Value pair = Value::from_cbor(*body);
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_boolean())
    throw std::runtime_error("malformed answer from the document worker");
  if (!pair[0].get<bool>()) throw DocumentLimit(pair[1].is_string() ? pair[1].get<std::string>() : std::string());
  return std::move(pair[1]);
}

}  // namespace app::document_limits
