#pragma once
// Accounts as the owner sees them: every statement source (and every manual or market asset
// group) is an account identified by its label. This module keeps the owner's display names of
// accounts (settings key "accountNames", labels in the order they were first named), the one
// cleaning rule for display names, default names of new connections, free labels for uploads and
// the platform each source comes from.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/store/foundation.hpp"

namespace app::store {

inline constexpr std::size_t ACCOUNT_NAME_MAX = 60;

// Control characters become blanks, runs of white space one blank, cut to 60 characters and
// trimmed at the end. Throws std::invalid_argument("An account name can't be empty.") when nothing
// is left. Null counts as the empty text; other values by their text form.
std::string clean_account_name(const Json& raw);

// label -> display name: the stored names (non-blank texts, in stored order), then every current
// asset group's label with the group's own name (manual groups before market groups).
Json account_names();

// Applies label -> new name (null removes the name) under the owner's write lock and returns
// account_names(). An empty map writes nothing. A name that cleans to nothing fails the whole call
// before anything is written.
Json set_account_names(const Json& changes);

// Removes the names of `labels` when any of them currently has a name.
void forget_account_names(const std::vector<std::string>& labels);

// load_sources() without the synthetic sources; records whose label has a name carry it as `name`.
std::vector<Json> named_sources();

// "<provider> API <n>" with n from same_provider + 1 (at least 1), the first not taken (compared
// case-folded); "Account" when the provider text is empty.
std::string default_api_account_name(const std::optional<std::string>& provider, std::int64_t same_provider = 0,
                                     const std::vector<std::string>& taken = {});

// `stem`, or stem_2, stem_3, ... : the first label no source of the owner uses.
std::string unique_source_label(const std::string& stem);

// The platform a source comes from, or nullopt (no kind, a synthetic kind, a label of the wrong
// shape). An unknown platform gives its raw text.
std::optional<std::string> platform_of(const std::string& label, const std::optional<std::string>& kind = std::nullopt);

// label -> platform of every stored source of the owner that has one.
Json account_platforms();

}  // namespace app::store
