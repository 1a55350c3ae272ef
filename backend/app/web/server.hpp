#pragma once
// The HTTP/1.1 server of an App: one I/O thread, handlers on a bounded worker pool, header-first
// reading so the body cap and refusals are settled before any body byte is read, keep-alive, streamed
// answers flushed chunk by chunk, and a graceful stop that runs the App's stop hooks.
#include <cstddef>
#include <memory>
#include <string>

#include "app/web/app.hpp"

namespace app::web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;               // 0: any free port (read it back with Server::port())
  std::size_t workers = 16;              // handler threads
  std::size_t queue = 64;                // requests waiting for a worker before 503
  std::size_t max_target = 8192;         // bytes of the request target (414 above)
  std::size_t max_header_bytes = 16384;  // bytes of the whole header block (431 above)
  std::size_t max_header_count = 100;    // header fields (431 above)
  int keep_alive_seconds = 5;            // idle time allowed between requests
  int read_seconds = 60;                 // time allowed to receive a header block or a body
  int write_seconds = 60;                // time allowed for one write to the client
};

class Server {
 public:
  Server(App& app, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the start hooks, listens, and serves on the calling thread until SIGINT or SIGTERM (when
  // `handle_signals`) or stop(); then stops serving, runs the stop hooks and returns.
  void run(bool handle_signals = true);
  // run() on a background thread; returns once the server listens (rethrows a start failure).
  void start();
  // Asks the serving thread to stop; after start(), also waits for it to finish.
  void stop();
  // The bound port (after listening).
  unsigned short port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::web
