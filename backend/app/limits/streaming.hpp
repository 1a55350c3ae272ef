#pragma once
// A streamed answer whose clean-up step runs exactly once after the stream, however it ends: the
// body is exhausted, the client goes away, the body source fails or the server stops. Routes that
// stream from something that must be released (an open upstream response, a running generator, a
// slot of a concurrency limit) hand the release over as `close` instead of relying on the source
// being destroyed. An answer that is built but never sent does not run `close` by itself; the code
// that drops it calls `close_stream()` of the returned handle.
#include <functional>
#include <memory>
#include <string>

#include "app/web/http.hpp"

namespace app::limits::streaming {

// Runs the wrapped step at most once, whoever calls it first.
class CloseOnce {
 public:
  explicit CloseOnce(std::function<void()> close);
  void operator()();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct StreamOptions {
  int status = 200;
  std::string media_type = "application/x-ndjson";
  web::Headers headers;
};

// A streaming response with `close` as its close hook. The returned `close_stream` releases the
// resources of an answer that will never be sent (a no-op once the server has run it).
struct ClosingStream {
  web::Response response;
  CloseOnce close_stream;
};

ClosingStream closing_streaming_response(web::Response::Source content, std::function<void()> close,
                                         StreamOptions options = {});

}  // namespace app::limits::streaming
