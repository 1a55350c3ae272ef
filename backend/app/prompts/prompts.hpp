#pragma once
// The prompt store: every AI feature takes the fixed wording of what it tells a language model from
// here, by key ("ai_import.extract.system"), with named values filling the template's {{slots}}.
// The texts come from the text vault (QV_TEXT_VAULT, else QV_ROOT/app/texts.vault), opened once per
// path; only where no vault file exists does the store fall back to a plain-text table, which only
// the tests and the vault builder install (the shipped program does not carry one). Rendering is
// strict both ways: a slot without a value and a value without a slot are errors.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/prompts/vault.hpp"

namespace app::prompts {

inline constexpr const char* VAULT_ENV = "QV_TEXT_VAULT";

// "no prompt texts: app.prompts_plain is not in this build and no vault was found (...)".
class PromptConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// "prompt 'K': parameters it has no slot for: ['a', 'b']".
class PromptArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

using Params = std::map<std::string, nlohmann::ordered_json>;
using Texts = std::map<std::string, std::string>;

// The template of `key` with its slots filled. Throws UnknownPrompt ("unknown prompt 'K'", also for
// a slot without a value: "prompt 'K': no value for {{name}}"), PromptArgumentError,
// PromptConfigError, VaultFormatError, compat::json::JsonError or std::system_error.
std::string get(const std::string& key, const Params& params = {});
// The plain table's keys, sorted. Throws PromptConfigError without a table.
std::vector<std::string> keys();
// Forgets every opened vault (and every path known to have none).
void reset();

std::optional<std::string> vault_path();

// The plain-text table (nullptr: none, as in the shipped program).
void install_plain_texts(const Texts* texts);

// Renders a template (exposed for the vault builder's check of every template).
std::string _render(const std::string& key, const std::string& raw, const Params& params);

}  // namespace app::prompts
