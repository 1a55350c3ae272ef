#include "app/llm/ndjson.hpp"

#include <memory>
#include <mutex>

#include "app/compat/json.hpp"
#include "app/core/ctx.hpp"
#include "app/limits/streaming.hpp"
#include "app/llm/context_refusal.hpp"
#include "app/llm/gen.hpp"
#include "app/llm/streams.hpp"
#include "app/llm/usage_meter.hpp"
#include "app/session/record.hpp"

namespace app::llm {

namespace {

Json merged(Json frame, const Json& extra) {
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) frame[it.key()] = it.value();
  return frame;
}

// The frame producer: pulled by the HTTP layer one frame at a time, in the captured context.
struct Producer {
  std::mutex mu;
  app::ctx::Context context;
  std::shared_ptr<app::session::Session> owner;
  std::vector<LlmMessage> messages;
  FinishFn finish;
  bool fast = false;
  std::string call_type;

  bool started = false, finished = false;
  Frames events;
  std::string text;
  Json final_event = {{"usage", {{"in", 0}, {"out", 0}}}, {"model", ""}};

  // Runs a step; a failure becomes the error frame that ends the stream.
  std::optional<std::string> guarded(const std::function<std::optional<std::string>()>& step) {
    try {
      return step();
    } catch (const app::web::HttpError& e) {
      finished = true;
      return ndjson_line(_error_frame(e), true);
    } catch (const std::exception& e) {
      finished = true;
      logger()->error("[assistant] chat stream failed: {}", e.what());
      return ndjson_line(Json{{"error", "stream failed"}}, true);
    }
  }

  std::optional<std::string> done_frame() {
    finished = true;
    events.close();
    const Json usage = final_event.contains("usage") ? final_event["usage"] : Json{{"in", 0}, {"out", 0}};
    const std::string model = text_of(final_event, "model");
    app::usage_meter::record(owner.get(), usage, model, call_type);
    Json extra = finish ? finish(text, usage, model) : Json(nullptr);
    Json frame = {{"done", true}, {"usage", usage}, {"model", final_event.contains("model") ? final_event["model"] : Json("")}};
    if (const Json* trimmed = given(final_event, "contextTrimmed")) frame["contextTrimmed"] = *trimmed;
    return ndjson_line(merged(std::move(frame), extra));
  }

  std::optional<std::string> next() {
    if (finished) return std::nullopt;
    return guarded([this]() -> std::optional<std::string> {
      if (!started) {
        started = true;
        events = _llm_stream(std::move(messages), fast, call_type);
      }
      while (auto ev = events.next()) {
        if (ev->contains("delta")) {
          const Json& d = (*ev)["delta"];
          if (d.is_string()) text += d.get_ref<const std::string&>();
          return ndjson_line(Json{{"delta", d}});
        }
        final_event = std::move(*ev);
      }
      return done_frame();
    });
  }
};

}  // namespace

std::string ndjson_line(const Json& frame, bool ascii) {
  app::compat::json::DumpOptions o;
  o.ensure_ascii = ascii;
  std::string line = app::compat::json::dumps(frame, o);
  line.push_back('\n');
  return line;
}

app::web::Response _stream_llm_response(std::vector<LlmMessage> messages, FinishFn finish, bool fast,
                                        std::string call_type) {
  auto p = std::make_shared<Producer>();
  p->context = app::ctx::current();
  p->owner = app::session::current_session();
  p->messages = std::move(messages);
  p->finish = std::move(finish);
  p->fast = fast;
  p->call_type = std::move(call_type);
  app::limits::streaming::StreamOptions o;
  o.headers.set("Cache-Control", "no-store");
  o.headers.set("X-Accel-Buffering", "no");
  auto stream = app::limits::streaming::closing_streaming_response(
      [p]() -> std::optional<std::string> {
        std::lock_guard lk(p->mu);
        app::ctx::Bind bound(p->context);
        return p->next();
      },
      [p] {
        std::lock_guard lk(p->mu);
        app::ctx::Bind bound(p->context);
        p->finished = true;
        p->events.close();  // a client that left closes the provider stream where it waits
      },
      std::move(o));
  return std::move(stream.response);
}

app::web::Response _ndjson_done(const Json& data) {
  auto line = std::make_shared<std::optional<std::string>>(
      ndjson_line(merged(Json{{"done", true}, {"usage", {{"in", 0}, {"out", 0}}}}, data)));
  app::limits::streaming::StreamOptions o;
  o.headers.set("Cache-Control", "no-store");
  auto stream = app::limits::streaming::closing_streaming_response(
      [line]() -> std::optional<std::string> { return std::exchange(*line, std::nullopt); }, [] {}, std::move(o));
  return std::move(stream.response);
}

}  // namespace app::llm
