#include "app/security/desktop_security.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/core/logging.hpp"

namespace app::desktop_security {
namespace {

auto log() { return logging::get("app.desktop_security"); }

constexpr std::string_view PUBLIC_PATHS[] = {"/api/health", "/api/desktop/instance", "/api/desktop/network-gate"};

std::mutex launch_mu;                         // serialises the first read
std::atomic<std::shared_ptr<const Json>> kept;  // the record once read
std::atomic<std::uint64_t> kept_version{0};     // bumped after every change of `kept`
bool channel_taken = false;                   // under launch_mu
std::string channel_value;                    // under launch_mu; consumed by the first read

std::mutex identity_mu;
IdentityLookup identity_lookup;

// Keeps the descriptor away from every child started from now on.
void mark_cloexec(const std::string& value) {
  auto fd = compat::numbers::parse_int(value);
  if (!fd || *fd < 0 || *fd > INT32_MAX) return;
  int flags = ::fcntl(static_cast<int>(*fd), F_GETFD);
  if (flags >= 0) ::fcntl(static_cast<int>(*fd), F_SETFD, flags | FD_CLOEXEC);
}

void take_locked() {
  if (channel_taken) return;
  channel_taken = true;
  const char* v = std::getenv("QV_DESKTOP_CONTROL_FD");
  channel_value = v ? v : "";
  ::unsetenv("QV_DESKTOP_CONTROL_FD");
  if (!channel_value.empty()) mark_cloexec(channel_value);
}

// Parses record text; the parser's own message is dropped because it can quote the text.
Json parse_record(std::string_view text, const char* what) {
  if (!compat::text::is_valid_utf8(text)) throw LaunchError(std::string(what) + " is not UTF-8 text");
  try {
    return compat::json::loads(text);
  } catch (const compat::json::JsonError&) {
    throw LaunchError(std::string(what) + " is not valid JSON");
  }
}

// One line of at most MAX_RECORD characters (its line break counted) from the descriptor, which is
// closed afterwards whatever happened.
Json read_channel(const std::string& value) {
  auto fd_num = compat::numbers::parse_int(value);
  if (!fd_num || *fd_num < 0 || *fd_num > INT32_MAX)
    throw LaunchError("Invalid desktop launch channel descriptor");
  const int fd = static_cast<int>(*fd_num);
  std::string bytes;
  bool io_error = false;
  {
    // A character is at most 4 bytes, so this many bytes always hold MAX_RECORD + 1 characters.
    const std::size_t byte_cap = (MAX_RECORD + 1) * 4;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        io_error = true;
        break;
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
      if (bytes.find('\n') != std::string::npos || bytes.size() >= byte_cap) break;
    }
    ::close(fd);
  }
  if (io_error) throw LaunchError("The desktop launch channel cannot be read");
  if (auto nl = bytes.find('\n'); nl != std::string::npos) bytes.resize(nl + 1);
  if (compat::text::length(bytes) > MAX_RECORD) throw LaunchError("Invalid desktop launch channel");
  Json record = parse_record(bytes, "The desktop launch record");
  const Json* secret = record.is_object() && record.contains("secret") ? &record["secret"] : nullptr;
  if (!secret || !secret->is_string() || compat::text::length(secret->get_ref<const std::string&>()) < MIN_SECRET)
    throw LaunchError("Invalid desktop launch credential");
  return record;
}

Json read_dev_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw LaunchError("The development credential file cannot be opened");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw LaunchError("The development credential file cannot be read");
  if (static_cast<std::uint64_t>(st.st_size) > MAX_RECORD || (st.st_mode & 077) != 0)
    throw LaunchError("Development credentials require a private file");
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw LaunchError("The development credential file cannot be read");
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > MAX_RECORD) throw LaunchError("Development credentials require a private file");
  }
  Json record = parse_record(bytes, "The development credential file");
  if (!record.is_object()) throw LaunchError("The development credential file holds no JSON object");
  return record;
}

std::string secret_of(const Json& record) {
  if (!record.is_object()) return {};
  auto it = record.find("secret");
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Text outside ASCII never matches (the secret is ASCII by construction).
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (!is_ascii(a) || !is_ascii(b) || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

web::Response refuse(int status, const char* detail) { return web::Response::json(Json{{"detail", detail}}, status); }

std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  return compat::json::dumps(v);
}

int refuse_password(char*, int, int, void*) { return -1; }

std::string sign(const std::string& pem, const std::string& payload) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw std::runtime_error("out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_password, nullptr), EVP_PKEY_free);
  if (!key) throw std::runtime_error("The launch record's privateKey is not a readable private key");
  // Only keys whose signature takes the message alone; any other needs a digest or padding choice.
  const int id = EVP_PKEY_get_id(key.get());
  if (id != EVP_PKEY_ED25519 && id != EVP_PKEY_ED448)
    throw std::runtime_error("The launch record's privateKey needs signing parameters");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    throw std::runtime_error("signing failed");
  std::size_t len = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(payload.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &len, msg, payload.size()) != 1) throw std::runtime_error("signing failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg, payload.size()) != 1)
    throw std::runtime_error("signing failed");
  sig.resize(len);
  std::string out(4 * ((sig.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(sig.data()),
                          static_cast<int>(sig.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

void take_control_channel() {
  std::lock_guard lock(launch_mu);
  take_locked();
}

std::shared_ptr<const Json> launch() {
  if (auto r = kept.load()) return r;
  std::lock_guard lock(launch_mu);
  if (auto r = kept.load()) return r;
  take_locked();
  std::shared_ptr<const Json> record;
  if (!channel_value.empty()) {
    // The channel is read once, whatever the outcome.
    std::string value = std::move(channel_value);
    channel_value.clear();
    record = std::make_shared<const Json>(read_channel(value));
  } else {
    const char* dev = std::getenv("QV_DEV_CREDENTIAL_FILE");
    if (!dev || !*dev) record = std::make_shared<const Json>(Json::object());
    else record = std::make_shared<const Json>(read_dev_file(dev));
  }
  kept.store(record);
  kept_version.fetch_add(1, std::memory_order_release);
  return record;
}

std::string expected_origin() {
  const char* v = std::getenv("QV_PORT");
  auto port = compat::numbers::parse_int(v ? v : "8787");
  if (!port) throw std::runtime_error("QV_PORT is not an integer");
  return "http://127.0.0.1:" + std::to_string(*port);
}

bool is_public_path(std::string_view path) {
  for (auto p : PUBLIC_PATHS)
    if (path == p) return true;
  return false;
}

namespace {
// Where the verdict of the head check is kept on the request, so the layer reuses the decision the
// server already made on the headers instead of making it (and reading the launch record) again.
constexpr const char* VERDICT = "desktop_guard_verdict";

// The launch secret as this thread last read it. The shared record is taken again only after it
// changed, so the requests of several threads do not contend for it.
const std::string& launch_secret() {
  thread_local std::uint64_t seen = 0;
  thread_local std::string secret;
  // The version is read before the record: a change in between is caught on the next call.
  const std::uint64_t version = kept_version.load(std::memory_order_acquire);
  if (version != 0 && version == seen) return secret;
  secret = secret_of(*launch());
  seen = version;
  return secret;
}

// expected_origin() for this thread, worked out again only when QV_PORT changed.
const std::string& cached_origin() {
  thread_local std::optional<std::string> port_text;
  thread_local std::string origin;
  const char* v = std::getenv("QV_PORT");
  if (port_text && v && *port_text == v) return origin;
  origin = expected_origin();
  if (v) port_text = v;
  else port_text.reset();
  return origin;
}
}  // namespace

std::optional<web::HttpError> check_head(web::Request& req) {
  if (auto it = req.state.find(VERDICT); it != req.state.end())
    return std::any_cast<const std::optional<web::HttpError>&>(it->second);
  auto decide = [&req]() -> std::optional<web::HttpError> {
    const std::string& origin = cached_origin();
    const std::string_view host = std::string_view(origin).substr(std::string_view("http://").size());
    auto got_host = req.headers.last("host");
    if (!got_host || *got_host != host) return web::HttpError(403, ORIGIN_DETAIL);
    auto got_origin = req.headers.last("origin");
    if (got_origin && !got_origin->empty() && *got_origin != origin) return web::HttpError(403, ORIGIN_DETAIL);

    // The router's own canonical path: the guard never judges another form of it.
    const std::string& path = req.path;
    const bool open = is_public_path(path);
    std::string_view secret;
    try {
      secret = launch_secret();
    } catch (const std::exception& e) {
      log()->error("The desktop launch record is unavailable: {}", e.what());
      return web::HttpError(500, "Internal Server Error");
    }
    const bool trusted =
        !secret.empty() && constant_time_equal(req.headers.last(SECRET_HEADER).value_or(""), secret);
    req.state[TRUST_MARK] = trusted;
    if ((path.rfind("/api/", 0) == 0 || path == "/mcp") && !open && !trusted) return web::HttpError(401, AUTH_DETAIL);
    return std::nullopt;
  };
  std::optional<web::HttpError> verdict = decide();
  req.state[VERDICT] = verdict;
  return verdict;
}

void install_head_check(web::App& app) { app.add_head_guard(check_head); }

web::Response DesktopSecurityMiddleware::operator()(web::Request& req, const web::Next& next) const {
  if (auto refusal = check_head(req)) return refuse(refusal->status, refusal->detail.get<std::string>().c_str());
  return next(req);
}

bool is_trusted(const web::Request& req) {
  auto it = req.state.find(TRUST_MARK);
  if (it == req.state.end()) return false;
  const bool* b = std::any_cast<bool>(&it->second);
  return b && *b;
}

void require_trusted(const web::Request& req) {
  if (!is_trusted(req)) throw web::HttpError(401, TRUSTED_DETAIL);
}

Json instance_proof(std::string_view challenge) {
  const std::size_t n = compat::text::length(challenge);
  if (n < 16 || n > 200) throw web::HttpError(400, CHALLENGE_DETAIL);
  auto record = launch();
  const Json* key = record->is_object() && record->contains("privateKey") ? &(*record)["privateKey"] : nullptr;
  if (!key || !key->is_string() || key->get_ref<const std::string&>().empty())
    throw web::HttpError(400, CHALLENGE_DETAIL);
  Json identity = desktop_identity();
  if (!record->contains("nonce")) throw std::runtime_error("The launch record holds no nonce");
  const Json& nonce = (*record)["nonce"];
  if (!identity.is_object() || !identity.contains("user_id"))
    throw std::runtime_error("The hosted identity holds no user_id");
  const Json user_id = identity["user_id"];
  const std::string payload = text_form(nonce) + ":" + std::string(challenge) + ":" + text_form(user_id);
  std::string signature = sign(key->get<std::string>(), payload);
  return Json{{"nonce", nonce}, {"accountId", user_id}, {"signature", std::move(signature)}};
}

void set_identity_lookup(IdentityLookup lookup) {
  std::lock_guard lock(identity_mu);
  identity_lookup = std::move(lookup);
}

Json desktop_identity() {
  IdentityLookup lookup;
  {
    std::lock_guard lock(identity_mu);
    lookup = identity_lookup;
  }
  if (!lookup) throw web::HttpError(401, "Cloud sync is not connected.");
  return lookup();
}

namespace detail {
void reset() {
  std::lock_guard lock(launch_mu);
  kept.store(nullptr);
  kept_version.fetch_add(1, std::memory_order_release);
  channel_taken = false;
  channel_value.clear();
}
}  // namespace detail

}  // namespace app::desktop_security
