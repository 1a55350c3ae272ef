#pragma once
// The NDJSON answer: a model's answer as one JSON object per line — delta frames {"delta"} while
// the provider stream yields text, then one done frame {"done": true, "usage", "model",
// "contextTrimmed" when history was left out, then the finish callback's members} or one error
// frame in its place. Frames use ", " and ": "; delta and done frames write characters as they
// are, error frames escape every character outside ASCII. Nothing reaches the provider before the
// HTTP layer pulls the first frame; each pull runs in the request's context as it was when the
// answer was built; a client that leaves closes the provider stream, and usage is then not booked.
#include <functional>
#include <string>
#include <vector>

#include "app/llm/call_types.hpp"
#include "app/llm/types.hpp"
#include "app/web/http.hpp"

namespace app::llm {

// (whole answer text, usage, model) -> members for the done frame, or null for none.
using FinishFn = std::function<Json(const std::string& text, const Json& usage, const std::string& model)>;

app::web::Response _stream_llm_response(std::vector<LlmMessage> messages, FinishFn finish = {}, bool fast = false,
                                        std::string call_type = std::string(app::call_types::DEFAULT));
app::web::Response _ndjson_done(const Json& data);

// One frame as its line (with the line feed); `ascii` escapes every character outside ASCII.
std::string ndjson_line(const Json& frame, bool ascii = false);

}  // namespace app::llm
