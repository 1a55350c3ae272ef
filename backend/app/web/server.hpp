#pragma once
// The HTTP/1.1 server of an App. Several I/O threads each run an event loop of their own, and each
// connection lives on one of them; a request is answered on the thread that read it unless its route
// is declared slow (then it, like every streamed answer, runs on a bounded handler pool that refuses
// with 503 when full).
// Everything decided on the request line and headers (the App's head guards, the body cap, upload
// slots, the service-wide budget of buffered body bytes) is decided before any body byte is read
// and before any "100 Continue". Keep-alive, streamed answers flushed chunk by chunk, a cap on open
// connections (503 beyond it), an accept loop that waits out a shortage of descriptors, and a
// graceful stop that runs the App's stop hooks and flushes the access log.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/web/app.hpp"

namespace app::web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;               // 0: any free port (read it back with Server::port())
  std::size_t io_threads = 0;            // 0: half the cores, between 2 and 8
  std::size_t workers = 16;              // threads for slow handlers and streamed answers
  std::size_t queue = 64;                // slow requests waiting for a worker before 503
  std::size_t max_connections = 1024;    // open connections; one more is answered 503 and closed
  std::uint64_t body_budget = 128ull << 20;  // body bytes buffered at once across all requests (503 past it)
  std::size_t max_target = 8192;         // bytes of the request target (414 above)
  std::size_t max_header_bytes = 16384;  // bytes of the whole header block (431 above)
  std::size_t max_header_count = 100;    // header fields (431 above)
  int keep_alive_seconds = 5;            // idle time allowed between requests
  int read_seconds = 60;                 // time allowed to receive a header block or a whole body
  int write_seconds = 60;                // time allowed for one write to the client
  // Called once when the stop begins, right after the port stops accepting and before the
  // handlers still running are waited for: what ends their long waits.
  std::function<void()> on_stopping;
};

// The address to listen on is taken by another socket.
class AddressInUse : public std::runtime_error {
 public:
  AddressInUse(std::string host, unsigned short port);
  std::string host;
  unsigned short port;
};

class Server {
 public:
  Server(App& app, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the start hooks, listens, and serves on the calling thread (and the other I/O threads)
  // until SIGINT or SIGTERM (when `handle_signals`) or stop(); then stops serving, runs the stop
  // hooks, flushes the access log and returns.
  void run(bool handle_signals = true);
  // Throws AddressInUse when the port is taken, std::runtime_error when it cannot listen otherwise.
  // run() on a background thread; returns once the server listens (rethrows a start failure).
  void start();
  // Asks the server to stop; after start(), also waits for it to finish.
  void stop();
  // The bound port (after listening).
  unsigned short port() const;
  // Connections open now, and body bytes charged to the budget now (for checks).
  std::size_t open_connections() const;
  std::uint64_t buffered_body_bytes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::web
