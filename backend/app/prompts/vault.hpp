#pragma once
// The text vault: the prompt texts ship as one small JSON file, {"v": 1, "e": {entry id: {"n":
// nonce, "c": ciphertext and tag}}}, each template enciphered with AES-256-GCM under a key the
// program derives at run time from material compiled into it, filed under a keyed BLAKE2b hash of
// its prompt key (the prompt keys themselves are not in the file), and bound to that id as
// associated data. A vault built with other material opens, but no prompt key finds its entry.
// The key material only lets the shipped program open its own vault; it guards no owner secret.
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::prompts {

inline constexpr int VAULT_VERSION = 1;

// "text vault: unknown format", "text vault: entry '<key>' is corrupt or was built for a different
// binary", and malformed entries.
class VaultFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// "unknown prompt '<key>'".
class UnknownPrompt : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// The 32-byte vault key.
std::string _key();
// 32 lower-case hex digits: BLAKE2b (16-byte digest) of the prompt key, keyed with `k`.
std::string _entry_id(std::string_view name, std::string_view k);

class Vault {
 public:
  // Throws compat::json::JsonError for text that is no JSON, VaultFormatError for another shape.
  explicit Vault(std::string_view blob);
  // The template of a prompt key. Throws UnknownPrompt or VaultFormatError.
  std::string decrypt(const std::string& key) const;

 private:
  nlohmann::ordered_json entries_;
  std::string key_;
};

// The bytes of a vault file holding `texts` (prompt key -> template), fresh nonces every time.
std::string build_vault(const std::map<std::string, std::string>& texts);

namespace detail {
// The same with a given key (tests build vaults with foreign material).
std::string build_vault_with_key(const std::map<std::string, std::string>& texts, const std::string& key);
}  // namespace detail

}  // namespace app::prompts
