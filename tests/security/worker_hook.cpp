// This test binary doubles as the document worker: started with the worker marker it registers the
// real readers plus a few misbehaving ones and runs as the child, before the test runner starts.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/imports/document_limits.hpp"
#include "support/worker_hook.hpp"

namespace {

using app::document_limits::Value;

void register_test_readers() {
  namespace dl = app::document_limits;
  qvtest::register_wait_reader();
  // raw = mebibytes to allocate and touch; then waits without answering.
  dl::register_reader("test_alloc", [](const std::string& raw) -> Value {
    std::size_t n = std::stoul(raw) << 20;
    // Kept reachable through a volatile pointer so that the writes cannot be optimised away.
    static char* volatile held = nullptr;
    held = new char[n];
    for (std::size_t i = 0; i < n; i += 4096) held[i] = 1;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  dl::register_reader("test_spin", [](const std::string&) -> Value {
    volatile unsigned long x = 0;
    for (;;) x = x + 1;
  });
  // raw = byte count of the binary answer.
  dl::register_reader("test_output", [](const std::string& raw) {
    return Value::binary(std::vector<std::uint8_t>(std::stoul(raw), 0x41));
  });
  // raw = milliseconds to pause halfway through sending the answer "split answer" on descriptor 3.
  dl::register_reader("test_split_answer", [](const std::string& raw) -> Value {
    auto pair = Value::to_cbor(Value::array({true, "split answer"}));
    std::string message(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) message[i] = static_cast<char>((pair.size() >> (8 * i)) & 0xff);
    message.append(pair.begin(), pair.end());
    const std::size_t half = message.size() / 2;
    if (::write(3, message.data(), half) != static_cast<ssize_t>(half)) ::_exit(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(raw)));
    const std::size_t rest = message.size() - half;
    if (::write(3, message.data() + half, rest) != static_cast<ssize_t>(rest)) ::_exit(2);
    ::close(3);
    ::_exit(0);
  });
  dl::register_reader("test_refuse", [](const std::string& raw) -> Value { throw dl::DocumentLimit(raw); });
  // The descriptors the child holds, as a list of numbers.
  dl::register_reader("test_fds", [](const std::string&) {
    Value fds = Value::array();
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) fds.push_back(std::stoi(e.path().filename()));
    return fds;
  });
}

struct WorkerHook {
  WorkerHook() { qvtest::serve_as_document_worker(&register_test_readers); }
} hook;

}  // namespace
