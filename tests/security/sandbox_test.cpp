#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "app/imports/document_limits.hpp"
#include "support/test_support.hpp"

namespace {

namespace dl = app::document_limits;

std::string refusal(const std::string& kind, const std::string& raw, const dl::Limits& limits = {}) {
  try {
    dl::parse(kind, raw, limits);
  } catch (const dl::DocumentLimit& e) {
    return e.what();
  }
  return "<no refusal>";
}

TEST(SandboxTest, RefusalsCarryTheirExactMessages) {
  dl::Limits quick;
  quick.wall_seconds = 1.0;
  dl::Limits small_memory;
  small_memory.memory_bytes = 96ull << 20;
  small_memory.wall_seconds = 60;
  dl::Limits cpu;
  cpu.cpu_seconds = 1;
  cpu.wall_seconds = 60;
  struct Case {
    const char* name;
    std::string kind, raw;
    dl::Limits limits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown kind", "docx", "x", {}, "Unsupported document type."},
      {"child refusal", "test_refuse", "PDF is password-protected.", {}, dl::PASSWORD_PROTECTED},
      {"long refusal is cut", "test_refuse", std::string(600, 'e'), {}, std::string(500, 'e')},
      {"empty refusal", "test_refuse", "", {}, ""},
      {"wall time", "test_wait", "/nonexistent/started\n/nonexistent/release", quick,
       "Document parsing exceeded its time limit."},
      {"resident memory", "test_alloc", "400", small_memory, "Document parsing exceeded its memory limit."},
      {"cpu limit ends the child", "test_spin", "", cpu, "Document parsing exceeded its resource limit."},
      {"output one byte too large", "test_output", std::to_string(dl::MAX_OUTPUT - 7 + 1), {},
       "Document output exceeds the safe limit."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.kind, c.raw, c.limits), c.message) << c.name;
}

TEST(SandboxTest, AnswerStartedBeforeTheDeadlineIsReadToItsEnd) {
  // Half the answer arrives within the one-second limit, the rest after it has passed.
  dl::Limits quick;
  quick.wall_seconds = 1.0;
  EXPECT_EQ(dl::parse("test_split_answer", "1200", quick).get<std::string>(), "split answer");
}

TEST(SandboxTest, AnswerOfExactlyTheOutputLimitIsDelivered) {
  // The serialized pair is a 1-byte array head, 1-byte true and a 5-byte byte-string head.
  auto v = dl::parse("test_output", std::to_string(dl::MAX_OUTPUT - 7));
  ASSERT_TRUE(v.is_binary());
  EXPECT_EQ(v.get_binary().size(), dl::MAX_OUTPUT - 7);
}

TEST(SandboxTest, ChildInheritsOnlyItsPipes) {
  qvtest::TempDir dir;
  // A descriptor of ours without close-on-exec must not reach the child.
  int leaked = ::open((dir.path() / "leak").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leaked, 0);
  auto fds = dl::parse("test_fds", "");
  ::close(leaked);
  std::set<int> seen;
  for (auto& fd : fds) seen.insert(fd.get<int>());
  seen.erase(*seen.rbegin());  // the directory listing's own descriptor
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3}));
}

TEST(SandboxTest, ThirdParseIsRefusedWhileTwoRunAndSlotsComeBack) {
  qvtest::TempDir dir;
  auto release = dir.path() / "release";
  auto start = [&](int i) {
    auto started = dir.path() / ("started" + std::to_string(i));
    return std::async(std::launch::async, [=] {
      return dl::parse("test_wait", started.string() + "\n" + release.string()).get<std::string>();
    });
  };
  auto a = start(1);
  auto b = start(2);
  while (!std::filesystem::exists(dir.path() / "started1") || !std::filesystem::exists(dir.path() / "started2"))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(refusal("test_refuse", "never started"), "Too many documents are being parsed; retry shortly.");
  qvtest::write_file(release, "go");
  EXPECT_EQ(a.get(), "released");
  EXPECT_EQ(b.get(), "released");
  // Failures give their slots back too.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(refusal("test_refuse", "no"), "no");
  EXPECT_EQ(dl::parse("test_output", "3").get_binary().size(), 3u);
}

}  // namespace
