#pragma once
// Encryption of stored credentials at rest. Secrets become Fernet tokens (version 0x80, AES-128-CBC
// with PKCS#7 padding, HMAC-SHA256, url-safe base64) so tokens written by earlier releases stay
// readable. New tokens use one key per process: the key derived from APP_SECRET when that is set,
// else a random key generated once into "app_secret.key" in the key directory; that file stays a
// decrypt-only fallback once APP_SECRET is set, and rotate_stored_keys() moves stored rows over to
// the derived key at start-up. A key file that holds no valid key (truncated, damaged) is never
// overwritten: it is moved aside as "app_secret.key.invalid-<UTC time stamp>", an error is logged,
// and only then a new key is created. The module also hands out the key material for keyed
// pseudonyms.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::db {
class Engine;
}

namespace app::keycrypt {

// A key text that does not decode to exactly 32 bytes.
class InvalidKey : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The key file exists but cannot be read, or cannot be put in place. Never answered by replacing
// the file: that would orphan every credential stored under the key it holds.
class KeyFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// url-safe base64 with "=" padding (RFC 4648 section 5).
std::string b64url_encode(std::string_view bytes);
// nullopt when the text holds a character outside the alphabet or a bad length/padding.
std::optional<std::string> b64url_decode(std::string_view text);

// One Fernet key (44-character key text).
class Fernet {
 public:
  explicit Fernet(std::string_view key_text);  // throws InvalidKey
  std::string encrypt(std::string_view plaintext) const;
  // Deterministic form: given creation time and 16-byte IV.
  std::string encrypt_at(std::string_view plaintext, std::int64_t created, std::string_view iv) const;
  // The plaintext bytes, or nullopt when the token is malformed, signed by another key or (with a
  // ttl) older than ttl seconds at `now` (or dated more than 60 s in the future).
  std::optional<std::string> decrypt(std::string_view token, std::optional<std::int64_t> ttl = std::nullopt,
                                     std::optional<std::int64_t> now = std::nullopt) const;
  // Plaintext with the token's creation time.
  std::optional<std::pair<std::int64_t, std::string>> decrypt_parts(std::string_view token) const;

 private:
  std::string signing_;
  std::string encryption_;
};

// Ordered, non-empty list of keys: the first encrypts, decryption tries each in order.
class MultiFernet {
 public:
  explicit MultiFernet(std::vector<Fernet> keys);  // throws InvalidKey when empty
  std::string encrypt(std::string_view plaintext) const;
  std::optional<std::string> decrypt(std::string_view token, std::optional<std::int64_t> ttl = std::nullopt) const;
  // Re-encrypts under the primary key with a fresh IV, keeping the creation time; nullopt when no
  // key reads the token.
  std::optional<std::string> rotate(std::string_view token) const;
  std::size_t size() const { return keys_.size(); }

 private:
  std::vector<Fernet> keys_;
};

// Settings key of the owner's settings document -> provider name of the stored key row.
extern const std::vector<std::pair<std::string, std::string>> PROVIDERS;

std::string encrypt(std::string_view plaintext);
// Text of the token, nullopt when no available key reads it or the plaintext is not UTF-8.
std::optional<std::string> decrypt(std::string_view ciphertext);
std::optional<std::string> decrypt_with_ttl(std::string_view ciphertext, std::int64_t ttl);

// Key text (44 ASCII bytes) keying the pseudonyms: derived from APP_SECRET when set and not empty,
// else the key file's key (created when missing). Cached per (secret, key-file path).
std::string secret_material();

// The hosted-server warning text when `ephemeral` and no (or an empty) APP_SECRET, else nullopt.
std::optional<std::string> secret_warning(bool ephemeral, const std::optional<std::string>& app_secret);
// Logs secret_warning(ephemeral, $APP_SECRET) once per process at warning level; start-up calls it
// once the hosting mode is known.
void log_secret_warning_once(bool ephemeral);

// Re-encryption of stored credential tokens (every api_keys row). The walker runs the visitor over
// every stored token inside one database transaction; the visitor answers the new token text when
// the row must be rewritten. Does nothing (and never calls the walker) unless APP_SECRET is set and
// the key file holds a valid key. Returns the number of rewritten rows.
using TokenVisitor = std::function<std::optional<std::string>(const std::string& token)>;
using TokenWalker = std::function<void(const TokenVisitor& visit)>;
int rotate_stored_keys(const TokenWalker& walk);
// The same over every row of the `api_keys` table of the main database (or of `engine`), in one
// session that commits all rewrites together; start-up store initialisation calls it.
int rotate_stored_keys();
int rotate_stored_keys(const app::db::Engine& engine);

namespace detail {
// MARKET_CACHE_DIR when set and not empty, else the data folder; read on every call.
std::filesystem::path key_dir();
std::string derived_key(std::string_view secret);
std::optional<std::string> keyfile_key(const std::filesystem::path& path);
std::string keyfile_or_new(const std::filesystem::path& path);
std::shared_ptr<const MultiFernet> get_fernet();
// Forgets the token object and the material cache, as a restart would (tests only).
void reset();
}  // namespace detail

}  // namespace app::keycrypt
