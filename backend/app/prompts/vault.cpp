#include "app/prompts/vault.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>

#include "app/compat/hashing.hpp"
#include "app/compat/json.hpp"

namespace app::prompts {

namespace {

using Json = nlohmann::ordered_json;

// Key material of this product: every reader and writer of one product carries the same set.
constexpr std::uint64_t SEED = 0x51f4c2a97d3e8b06ULL;
constexpr std::uint64_t MULTIPLIER = 0x9e3779b97f4a7c15ULL;
constexpr std::array<std::uint32_t, 7> ROUND_CONSTANTS = {0x7a1c3e5bU, 0x2f6d9b41U, 0xc3a85e17U, 0x5b0e7d29U,
                                                          0x91d4f36aU, 0x0e8b2c75U, 0x6f37a1d3U};
constexpr unsigned SHIFT_INDEX = 17, SHIFT_MIX = 29, SHIFT_OUT = 41;
constexpr std::size_t ROUNDS = 96;

constexpr std::string_view B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += B64[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= std::uint8_t(bytes[i + 1]) << 8;
    out += B64[(v >> 18) & 63];
    out += B64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? B64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Standard base64 with "=" padding; anything else is a malformed entry.
std::string b64decode(std::string_view text) {
  if (text.size() % 4 != 0) throw VaultFormatError("text vault: an entry is not valid base64");
  auto value = [](char c) -> int {
    auto p = B64.find(c);
    return p == std::string_view::npos ? -1 : static_cast<int>(p);
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) throw VaultFormatError("text vault: an entry is not valid base64");
      v[k] = value(c);
      if (v[k] < 0) throw VaultFormatError("text vault: an entry is not valid base64");
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// Fetched once: an implicit fetch at every initialisation costs more than one entry's decryption.
const EVP_CIPHER* gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!cipher) throw std::runtime_error("text vault: AES-256-GCM is not available");
  return cipher;
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

std::string seal(const std::string& key, const std::string& nonce, std::string_view plain, std::string_view aad) {
  CipherCtx c;
  int len = 0;
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!c.p || EVP_EncryptInit_ex(c.p, gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.p, o, &len, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) != 1)
    throw std::runtime_error("text vault: encryption failed");
  return out;
}

// The plaintext, or nullopt when the entry does not authenticate.
std::optional<std::string> open_sealed(const std::string& key, const std::string& nonce, const std::string& sealed,
                                       std::string_view aad) {
  if (sealed.size() < 16) return std::nullopt;
  const std::size_t n = sealed.size() - 16;
  CipherCtx c;
  int len = 0;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::string tag = sealed.substr(n);
  if (!c.p || EVP_DecryptInit_ex(c.p, gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    throw VaultFormatError("text vault: the cipher refused an entry");
  if (EVP_DecryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.p, o, &len, reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.p, o + len, &len) != 1)
    return std::nullopt;
  return out;
}

std::string entry_text(const Json& entry, const char* member) {
  auto it = entry.find(member);
  if (it == entry.end() || !it->is_string())
    throw VaultFormatError(std::string("text vault: an entry has no \"") + member + "\"");
  return it->get<std::string>();
}

}  // namespace

std::string _key() {
  std::uint64_t state = SEED;
  std::string bytes;
  bytes.reserve(ROUNDS);
  for (std::size_t i = 0; i < ROUNDS; ++i) {
    state = state * MULTIPLIER + ROUND_CONSTANTS[i % ROUND_CONSTANTS.size()] + (static_cast<std::uint64_t>(i) << SHIFT_INDEX);
    state ^= state >> SHIFT_MIX;
    bytes += static_cast<char>((state >> SHIFT_OUT) & 0xff);
  }
  auto digest = app::compat::hashing::sha256(bytes);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string _entry_id(std::string_view name, std::string_view k) {
  // Fetched once: the provider lookup costs more than the hash of a prompt key.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr);
  if (!mac) throw std::runtime_error("text vault: BLAKE2BMAC is not available");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac), &EVP_MAC_CTX_free);
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  unsigned char out[16];
  size_t out_len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(k.data()), k.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(name.data()), name.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &out_len, sizeof out) != 1 || out_len != 16)
    throw std::runtime_error("text vault: keyed hash failed");
  return app::compat::hashing::to_hex(std::string_view(reinterpret_cast<const char*>(out), out_len));
}

Vault::Vault(std::string_view blob) {
  Json doc = app::compat::json::loads(blob);
  if (!doc.is_object()) throw VaultFormatError("text vault: unknown format");
  auto v = doc.find("v");
  if (v == doc.end() || !v->is_number() || v->is_boolean() || *v != VAULT_VERSION)
    throw VaultFormatError("text vault: unknown format");
  auto e = doc.find("e");
  if (e == doc.end() || !e->is_object()) throw VaultFormatError("text vault: unknown format");
  entries_ = std::move(*e);
  key_ = _key();
}

std::string Vault::decrypt(const std::string& key) const {
  const std::string id = _entry_id(key, key_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->is_null()) throw UnknownPrompt("unknown prompt '" + key + "'");
  if (!it->is_object()) throw VaultFormatError("text vault: an entry is not an object");
  const std::string nonce = b64decode(entry_text(*it, "n"));
  const std::string sealed = b64decode(entry_text(*it, "c"));
  // AES-GCM takes other nonce lengths, but this format writes 12 bytes: anything else is malformed.
  if (nonce.size() != 12) throw VaultFormatError("text vault: an entry's nonce is not 12 bytes");
  auto plain = open_sealed(key_, nonce, sealed, id);
  if (!plain) throw VaultFormatError("text vault: entry '" + key + "' is corrupt or was built for a different binary");
  return *plain;
}

std::string build_vault(const std::map<std::string, std::string>& texts) {
  return detail::build_vault_with_key(texts, _key());
}

namespace detail {
std::string build_vault_with_key(const std::map<std::string, std::string>& texts, const std::string& key) {
  std::string out = "{\"v\":1,\"e\":{";
  bool first = true;
  for (const auto& [name, text] : texts) {  // std::map: ascending by character code
    const std::string id = _entry_id(name, key);
    std::string nonce(12, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12) != 1) throw std::runtime_error("no random bytes");
    const std::string sealed = seal(key, nonce, text, id);
    if (!first) out += ',';
    first = false;
    out += "\"" + id + "\":{\"n\":\"" + b64encode(nonce) + "\",\"c\":\"" + b64encode(sealed) + "\"}";
  }
  out += "}}";
  return out;
}
}  // namespace detail

}  // namespace app::prompts
