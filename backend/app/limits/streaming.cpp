#include "app/limits/streaming.hpp"

#include <mutex>

namespace app::limits::streaming {

struct CloseOnce::State {
  std::once_flag once;
  std::function<void()> close;
};

CloseOnce::CloseOnce(std::function<void()> close) : state_(std::make_shared<State>()) {
  state_->close = std::move(close);
}

void CloseOnce::operator()() {
  // The flag is taken before the step runs, so a step that fails is not run a second time.
  auto s = state_;
  bool ran = false;
  std::call_once(s->once, [&] {
    ran = true;
  });
  if (ran && s->close) s->close();
}

ClosingStream closing_streaming_response(web::Response::Source content, std::function<void()> close,
                                         StreamOptions options) {
  CloseOnce once(std::move(close));
  web::Response r;
  r.status = options.status;
  r.headers = std::move(options.headers);
  if (!r.headers.contains("content-type")) r.headers.set("content-type", options.media_type);
  r.stream = std::move(content);
  r.on_close = [once]() mutable { once(); };
  return ClosingStream{std::move(r), once};
}

}  // namespace app::limits::streaming
