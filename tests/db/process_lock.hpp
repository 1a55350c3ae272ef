#pragma once
// Another process that holds SQLite's write lock on a database file until released or for a fixed
// time: the writer that contends with the service when two processes share one file.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace dbtest {

class ProcessLock {
 public:
  ProcessLock(const std::filesystem::path& file, std::chrono::milliseconds hold) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      // The child only opens its own connection, takes the lock, and waits.
      close(ready[0]);
      close(release[1]);
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
          sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        _exit(2);
      char one = '1';
      if (write(ready[1], &one, 1) != 1) _exit(3);
      pollfd p{release[0], POLLIN, 0};
      poll(&p, 1, static_cast<int>(hold.count()));
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char got = 0;
    ssize_t n = read(ready[0], &got, 1);
    close(ready[0]);
    if (n != 1) {
      finish();
      throw std::runtime_error("the lock-holding process did not take the lock");
    }
  }
  ~ProcessLock() { finish(); }
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  void finish() {
    if (release_ >= 0) close(release_);
    release_ = -1;
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace dbtest
