#pragma once
// Turn endings. Every answer ends normally (no kind), "declined", "cut_off" or "empty"; the three
// abnormal endings get a fixed note in the visible answer (after a blank line when there is text)
// and a fault record, and `split_finish` takes the note off again for code that needs the bare
// answer. The note texts are a format later readers rely on, character for character.
#include <optional>
#include <string>
#include <utility>

#include "app/llm/config.hpp"
#include "app/web/http.hpp"

namespace app::llm {

inline constexpr std::string_view DECLINED_TEXT = "The model declined to answer that.";
inline constexpr std::string_view CUT_OFF_MARK = "\u2014 cut off (length limit)";
inline constexpr std::string_view EMPTY_TEXT = "The model returned an empty answer.";
inline constexpr std::array<std::string_view, 2> _DECLINED_STOPS = {"content_filter", "refusal"};
inline constexpr std::array<std::string_view, 2> _CUT_OFF_STOPS = {"max_tokens", "length"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> _FINISH_MARKS = {
    {{DECLINED_TEXT, "declined"}, {CUT_OFF_MARK, "cut_off"}, {EMPTY_TEXT, "empty"}}};
inline constexpr std::string_view UNFINISHED_STREAM = "the stream ended before the provider said how the answer ended";

using Stop = std::optional<std::string>;

std::optional<std::string> _ending_kind(bool had_text, const Stop& stop_reason);
Stop _responses_stop(const Stop& status, const Stop& incomplete_reason, bool refused, bool had_text);

// `where` null: nothing is recorded.
std::string _finish_tail(bool had_text, const Stop& stop_reason, const Json& where = nullptr,
                         const Json& detail = Json::object());
std::string _finish_text(const std::string& text, const Stop& stop_reason, const Json& where = nullptr,
                         const Json& detail = Json::object());
void _record_ending(bool had_text, const Stop& stop_reason, const Json& where, const Json& detail = Json::object());
app::web::HttpError _unfinished(const Json& where, const Json& detail = Json::object());

// (body, kind): the answer without its last note, and that note's kind.
std::pair<std::string, std::optional<std::string>> split_finish(const std::optional<std::string>& text);

}  // namespace app::llm
