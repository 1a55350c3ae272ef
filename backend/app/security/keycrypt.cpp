#include "app/security/keycrypt.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include "app/db/db.hpp"
#include "app/core/logging.hpp"
#include "app/core/paths.hpp"

namespace app::keycrypt {

namespace fs = std::filesystem;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::int64_t kMaxClockSkew = 60;
constexpr const char* kKeyFileName = "app_secret.key";

std::shared_ptr<spdlog::logger> log() { return app::logging::get("app.keycrypt"); }

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> app_secret() {
  auto v = env("APP_SECRET");
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// AES-128-CBC with PKCS#7 padding; nullopt on a padding failure when decrypting.
std::optional<std::string> aes_cbc(bool enc, std::string_view key, std::string_view iv, std::string_view in) {
  CipherCtx ctx;
  if (!ctx.p) throw std::bad_alloc();
  if (EVP_CipherInit_ex(ctx.p, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), enc ? 1 : 0) != 1)
    throw std::runtime_error("AES initialisation failed");
  std::string out(in.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.p, reinterpret_cast<unsigned char*>(out.data()), &n1,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

std::string be64(std::int64_t v) {
  std::string s(8, '\0');
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  return s;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), as the stored text must be.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool valid_key_text(std::string_view text) {
  auto raw = b64url_decode(text);
  return raw && raw->size() == 32;
}

std::string_view strip_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

enum class FileState { Missing, Unreadable, Invalid, Valid };

struct KeyFileRead {
  FileState state;
  std::string key;
  std::string error;
};

KeyFileRead read_keyfile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {FileState::Missing, {}, {}};
    return {FileState::Unreadable, {}, std::strerror(errno)};
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {FileState::Unreadable, {}, std::strerror(e)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > 65536) break;  // a key file is 44 bytes; anything this large holds no key
  }
  ::close(fd);
  auto text = strip_ws(data);
  if (!valid_key_text(text)) return {FileState::Invalid, {}, {}};
  return {FileState::Valid, std::string(text), {}};
}

std::mutex g_keyfile_lock;
std::mutex g_state_lock;
std::shared_ptr<const MultiFernet> g_fernet;
std::map<std::pair<std::optional<std::string>, std::string>, std::string> g_material;
std::once_flag g_warning_once;

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "writing the key file");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// "20250102T030405Z": when a damaged key file was moved aside.
std::string utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Moves a key file that holds no valid key (truncated, damaged) out of the way under a time-stamped
// name instead of overwriting it: it may be what is left of the key every stored credential was
// encrypted under, and only a person can tell. Processes serialise on a lock of the key directory
// and judge the file again under it, so a key another process has just put in place is never moved.
// Returns that key when one is found; nullopt once the path is free.
std::optional<std::string> set_aside_invalid(const fs::path& path) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw std::system_error(errno, std::generic_category(), "opening " + dir.string());
  struct DirLock {
    int fd;
    ~DirLock() { ::close(fd); }  // closing releases the lock
  } held{dfd};
  while (::flock(dfd, LOCK_EX) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "locking " + dir.string());
  }
  auto again = read_keyfile(path);
  if (again.state == FileState::Valid) return again.key;
  if (again.state == FileState::Unreadable)
    throw KeyFileError("key file " + path.string() + " exists but cannot be read (" + again.error +
                       "); refusing to replace it");
  if (again.state == FileState::Missing) return std::nullopt;

  const std::string base = path.string() + ".invalid-" + utc_stamp();
  for (int n = 0;; ++n) {
    const std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
    // A hard link never replaces an existing name, so a damaged file set aside earlier in the same
    // second stays too; under the lock nobody else moves or creates the path meanwhile.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "moving aside " + path.string());
      log()->error(
          "[keycrypt] key file {} holds no valid key (truncated or damaged); moved it aside to {} and created a "
          "new key. Credentials stored under the old key cannot be read until that file is repaired and put "
          "back; until then they report as 'no key stored'",
          path.string(), aside);
      return std::nullopt;
    }
    if (errno == EEXIST && n < 1000) continue;
    throw std::system_error(errno, std::generic_category(), "moving aside " + path.string());
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
std::string b64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> b64url_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if ((text.size() - pad) % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
Fernet::Fernet(std::string_view key_text) {
  auto raw = b64url_decode(key_text);
  if (!raw || raw->size() != 32) throw InvalidKey("Fernet key must be 32 url-safe base64-encoded bytes.");
  signing_ = raw->substr(0, 16);
  encryption_ = raw->substr(16);
}

std::string Fernet::encrypt(std::string_view plaintext) const {
  return encrypt_at(plaintext, now_seconds(), random_bytes(16));
}

std::string Fernet::encrypt_at(std::string_view plaintext, std::int64_t created, std::string_view iv) const {
  if (iv.size() != 16) throw std::invalid_argument("Fernet IV must be 16 bytes");
  auto ct = aes_cbc(true, encryption_, iv, plaintext);
  if (!ct) throw std::runtime_error("AES encryption failed");
  std::string body;
  body += static_cast<char>(0x80);
  body += be64(created);
  body += iv;
  body += *ct;
  body += hmac_sha256(signing_, body);
  return b64url_encode(body);
}

std::optional<std::pair<std::int64_t, std::string>> Fernet::decrypt_parts(std::string_view token) const {
  auto data = b64url_decode(token);
  if (!data || data->size() < 1 + 8 + 16 + 16 + 32 || static_cast<unsigned char>((*data)[0]) != 0x80)
    return std::nullopt;
  if ((data->size() - (1 + 8 + 16 + 32)) % 16 != 0) return std::nullopt;
  std::uint64_t ts = 0;
  for (int i = 1; i <= 8; ++i) ts = (ts << 8) | static_cast<unsigned char>((*data)[static_cast<std::size_t>(i)]);
  std::string_view d(*data);
  auto signed_part = d.substr(0, d.size() - 32);
  auto mac = hmac_sha256(signing_, signed_part);
  if (CRYPTO_memcmp(mac.data(), d.data() + d.size() - 32, 32) != 0) return std::nullopt;
  auto plain = aes_cbc(false, encryption_, d.substr(9, 16), d.substr(25, d.size() - 25 - 32));
  if (!plain) return std::nullopt;
  return std::make_pair(static_cast<std::int64_t>(ts), std::move(*plain));
}

std::optional<std::string> Fernet::decrypt(std::string_view token, std::optional<std::int64_t> ttl,
                                           std::optional<std::int64_t> now) const {
  auto parts = decrypt_parts(token);
  if (!parts) return std::nullopt;
  if (ttl) {
    std::int64_t t = now ? *now : now_seconds();
    if (parts->first + *ttl < t) return std::nullopt;
    if (t + kMaxClockSkew < parts->first) return std::nullopt;
  }
  return std::move(parts->second);
}

MultiFernet::MultiFernet(std::vector<Fernet> keys) : keys_(std::move(keys)) {
  if (keys_.empty()) throw InvalidKey("MultiFernet requires at least one key");
}

std::string MultiFernet::encrypt(std::string_view plaintext) const { return keys_.front().encrypt(plaintext); }

std::optional<std::string> MultiFernet::decrypt(std::string_view token, std::optional<std::int64_t> ttl) const {
  for (const auto& k : keys_)
    if (auto p = k.decrypt(token, ttl)) return p;
  return std::nullopt;
}

std::optional<std::string> MultiFernet::rotate(std::string_view token) const {
  for (const auto& k : keys_)
    if (auto p = k.decrypt_parts(token)) return keys_.front().encrypt_at(p->second, p->first, random_bytes(16));
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
const std::vector<std::pair<std::string, std::string>> PROVIDERS = {
    {"openaiApiKey", "openai"},
    {"anthropicApiKey", "anthropic"},
    {"openrouterApiKey", "open_router"},
};

namespace detail {

fs::path key_dir() { return app::paths::market_cache_dir(); }

std::string derived_key(std::string_view secret) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), md);
  return b64url_encode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

std::optional<std::string> keyfile_key(const fs::path& path) {
  try {
    auto r = read_keyfile(path);
    if (r.state == FileState::Valid) return r.key;
  } catch (...) {
  }
  return std::nullopt;
}

std::string keyfile_or_new(const fs::path& path) {
  std::lock_guard lk(g_keyfile_lock);
  auto first = read_keyfile(path);
  if (first.state == FileState::Valid) return first.key;
  if (first.state == FileState::Unreadable)
    throw KeyFileError("key file " + path.string() + " exists but cannot be read (" + first.error +
                       "); refusing to replace it");
  fs::create_directories(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  if (first.state == FileState::Invalid) {
    if (auto key = set_aside_invalid(path)) return *key;
  }
  std::string fresh = b64url_encode(random_bytes(32));
  fs::path tmp = path;
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%ld.tmp", static_cast<long>(::getpid()),
                static_cast<long>(::syscall(SYS_gettid)));
  tmp += suffix;

  struct TmpGuard {
    fs::path p;
    ~TmpGuard() { ::unlink(p.c_str()); }
  } guard{tmp};

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "creating " + tmp.string());
  try {
    ::fchmod(fd, 0600);
    write_all(fd, fresh);
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "syncing the key file");
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);

  // The new key only ever takes a free name: whatever sits at the path is judged, never overwritten.
  for (int attempt = 0; ::link(tmp.c_str(), path.c_str()) != 0; ++attempt) {
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "creating " + path.string());
    auto winner = read_keyfile(path);
    if (winner.state == FileState::Valid) return winner.key;
    if (winner.state == FileState::Unreadable)
      throw KeyFileError("key file " + path.string() + " exists but cannot be read (" + winner.error +
                         "); refusing to replace it");
    if (attempt >= 3) throw KeyFileError("key file " + path.string() + " keeps changing; no key was put in place");
    if (winner.state == FileState::Invalid) {
      if (auto key = set_aside_invalid(path)) return *key;
    }
  }
  auto placed = read_keyfile(path);
  return placed.state == FileState::Valid ? placed.key : fresh;
}

std::shared_ptr<const MultiFernet> get_fernet() {
  {
    std::lock_guard lk(g_state_lock);
    if (g_fernet) return g_fernet;
  }
  fs::path path = key_dir() / kKeyFileName;
  std::vector<Fernet> keys;
  if (auto secret = app_secret()) {
    keys.emplace_back(derived_key(*secret));
    if (auto k = keyfile_key(path)) keys.emplace_back(*k);
  } else {
    keys.emplace_back(keyfile_or_new(path));
  }
  auto built = std::make_shared<const MultiFernet>(std::move(keys));
  std::lock_guard lk(g_state_lock);
  if (!g_fernet) g_fernet = built;
  return g_fernet;
}

void reset() {
  std::lock_guard lk(g_state_lock);
  g_fernet.reset();
  g_material.clear();
}

}  // namespace detail

std::string encrypt(std::string_view plaintext) { return detail::get_fernet()->encrypt(plaintext); }

std::optional<std::string> decrypt(std::string_view ciphertext) {
  auto f = detail::get_fernet();
  try {
    auto p = f->decrypt(ciphertext);
    if (p && valid_utf8(*p)) return p;
  } catch (const std::invalid_argument&) {
  }
  return std::nullopt;
}

std::optional<std::string> decrypt_with_ttl(std::string_view ciphertext, std::int64_t ttl) {
  auto f = detail::get_fernet();
  try {
    auto p = f->decrypt(ciphertext, ttl);
    if (p && valid_utf8(*p)) return p;
  } catch (const std::invalid_argument&) {
  }
  return std::nullopt;
}

std::string secret_material() {
  auto secret = app_secret();
  fs::path path = detail::key_dir() / kKeyFileName;
  auto raw_secret = env("APP_SECRET");
  auto cache_key = std::make_pair(raw_secret, path.string());
  {
    std::lock_guard lk(g_state_lock);
    if (auto it = g_material.find(cache_key); it != g_material.end()) return it->second;
  }
  std::string material = secret ? detail::derived_key(*secret) : detail::keyfile_or_new(path);
  std::lock_guard lk(g_state_lock);
  g_material.emplace(cache_key, material);
  return material;
}

std::optional<std::string> secret_warning(bool ephemeral, const std::optional<std::string>& app_secret_value) {
  if (!ephemeral || (app_secret_value && !app_secret_value->empty())) return std::nullopt;
  return std::string(
      "[keycrypt] APP_SECRET is not set: the Fernet key for stored API keys is generated into app_secret.key on "
      "the data volume, next to the database it protects. Set APP_SECRET (e.g. `fly secrets set "
      "APP_SECRET=$(openssl rand -hex 32)`) \u2014 the existing keyfile stays readable as a decrypt-only "
      "fallback.");
}

void log_secret_warning_once(bool ephemeral) {
  std::call_once(g_warning_once, [&] {
    if (auto w = secret_warning(ephemeral, env("APP_SECRET"))) log()->warn("{}", *w);
  });
}

int rotate_stored_keys(const TokenWalker& walk) {
  auto secret = app_secret();
  if (!secret) return 0;
  if (!detail::keyfile_key(detail::key_dir() / kKeyFileName)) return 0;
  Fernet primary(detail::derived_key(*secret));
  int rotated = 0, unreadable = 0;
  auto multi = detail::get_fernet();
  walk([&](const std::string& token) -> std::optional<std::string> {
    if (primary.decrypt_parts(token)) return std::nullopt;
    if (auto fresh = multi->rotate(token)) {
      ++rotated;
      return fresh;
    }
    ++unreadable;
    return std::nullopt;
  });
  if (rotated > 0)
    log()->info("[keycrypt] re-encrypted {} stored API key(s) under APP_SECRET; app_secret.key is no longer needed "
                "once this reports 0",
                rotated);
  if (unreadable > 0)
    log()->warn("[keycrypt] {} stored API key(s) readable by no available key \u2014 left untouched (they report as "
                "'no key stored'); restore app_secret.key to recover",
                unreadable);
  return rotated;
}

int rotate_stored_keys(const app::db::Engine& engine) {
  return rotate_stored_keys([&](const TokenVisitor& visit) {
    app::db::with_write_session(engine, [&](app::db::Session& s) {
      auto rows = s.query("SELECT owner_sid, provider, key_ciphertext FROM api_keys");
      for (const auto& row : rows) {
        auto fresh = visit(row.get<std::string>("key_ciphertext"));
        if (!fresh) continue;
        s.exec("UPDATE api_keys SET key_ciphertext = :c WHERE owner_sid = :o AND provider = :p",
               {{"c", *fresh}, {"o", row.get<std::string>("owner_sid")}, {"p", row.get<std::string>("provider")}});
      }
    });
  });
}

int rotate_stored_keys() {
  // Steps that need no database come first, so the engine is only touched when there is work.
  if (!app_secret() || !detail::keyfile_key(detail::key_dir() / kKeyFileName)) return 0;
  return rotate_stored_keys(*app::db::get_engine());
}

}  // namespace app::keycrypt
