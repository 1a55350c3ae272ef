#pragma once
// The owner's investing notes (settings key "investingNotes", newest first, at most 20), the
// tutorial progress the front end reports ("tutorialProgress"), and the store's time stamp text
// that notes and assistant memories carry. Every read and write of the lists passes the clamps,
// which repair or drop bad items and never fail.
#include <string>
#include <vector>

#include "app/store/foundation.hpp"

namespace app::store {

inline constexpr std::size_t NOTES_MAX = 20;
inline constexpr std::size_t NOTE_TEXT_MAX = 500;
inline constexpr std::size_t TUTORIAL_PROGRESS_MAX = 16;
inline constexpr std::size_t _TUTORIAL_STAMP_MAX = 40;

// The current UTC time to the second: "2026-03-07T09:05:02Z".
std::string _note_now();

// Note records {id, createdAt, updatedAt, text}.
std::vector<Json> load_notes();
// Replaces the stored notes with the clamped list (under the owner's write lock).
void save_notes(const Json& notes);
Json _clamped_notes(const Json& notes);

// tutorial id -> {started, step, total, finished}.
Json tutorial_progress();
Json _clamped_tutorial_progress(const Json& v);

namespace detail {
// Text of the item's `key` when truthy, else nullopt.
std::optional<std::string> truthy_text(const Json& item, const char* key);
}

}  // namespace app::store
