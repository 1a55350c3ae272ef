#pragma once
// The in-process sliding-window rate limiter and the feature rate gates built on it.
//
// For every rate key the limiter remembers when it admitted the key's recent hits and admits one
// more while fewer than `limit` hits lie within the last `window` seconds (wall clock). `check`
// answers 0 when it admits and records, otherwise the whole seconds to wait (at least 1), without
// recording the refused call, so the wait counts down. Quiet keys are swept at most every 10 s from
// `check`; nothing is stored, a restart forgets every count.
//
// The gates count only on the hosted server (identity::ephemeral()); on the desktop they return at
// once. A refusal is web::HttpError 429 with "Retry-After" in whole seconds.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace app::limits::ratelimit {

// A rate key: the bucket name and, when present, the party counted (text or an account id).
struct RateKey {
  std::string bucket;
  std::variant<std::monostate, std::string, std::int64_t> party;

  RateKey(std::string b) : bucket(std::move(b)) {}
  RateKey(std::string b, std::string p) : bucket(std::move(b)), party(std::move(p)) {}
  RateKey(std::string b, const char* p) : bucket(std::move(b)), party(std::string(p)) {}
  RateKey(std::string b, std::int64_t p) : bucket(std::move(b)), party(p) {}
  auto operator<=>(const RateKey&) const = default;
  bool operator==(const RateKey&) const = default;
};

inline constexpr double DEFAULT_WINDOW = 60.0;
inline constexpr double SWEEP_EVERY = 10.0;

// Admits and records, answering 0.0, or refuses without recording and answers the seconds to
// wait: a whole number >= 1, or `window` itself when limit <= 0 and no hit is live.
double check(const RateKey& key, std::int64_t limit, double window = DEFAULT_WINDOW);
bool allow(const RateKey& key, std::int64_t limit, double window = DEFAULT_WINDOW);
// What check would answer now; records nothing and never sweeps.
double peek(const RateKey& key, std::int64_t limit, double window = DEFAULT_WINDOW);
void forget(const RateKey& key);
void reset();
// Keys currently held (for checks).
std::size_t key_count();
bool has_key(const RateKey& key);

// check on (bucket, client key); the limit is read from `env` when given. Refuses with 429.
void client_gate(const std::string& bucket, std::int64_t limit, double window = DEFAULT_WINDOW,
                 const std::string& env = "",
                 const std::string& detail = "Too many requests \xE2\x80\x94 try again shortly.");

// An integer setting read from the environment at each call: unset, empty or not a finite number
// answers `fallback`; otherwise the number truncated toward zero ("12.9" -> 12, "1e3" -> 1000).
std::int64_t env_int(const std::string& name, std::int64_t fallback);

// The wall clock in seconds since the epoch. Tests replace it; an empty function restores it.
using ClockFn = std::function<double()>;
ClockFn set_clock(ClockFn clock);

// ---- feature gates

inline constexpr std::int64_t LLM_RPM_PER_ACCOUNT = 40;
inline constexpr std::int64_t LLM_RPM_PER_IP = 28;
inline constexpr double LLM_WINDOW = 60.0;
inline constexpr std::int64_t UPLOAD_RPM_PER_ACCOUNT = 60;
inline constexpr std::int64_t UPLOAD_RPM_PER_IP = 6;
inline constexpr double UPLOAD_WINDOW = 60.0;
inline constexpr std::int64_t AI_IMPORT_RPM_PER_ACCOUNT = 60;
inline constexpr std::int64_t AI_IMPORT_RPM_PER_IP = 24;
inline constexpr std::int64_t SCENARIO_RPM = 240;
inline constexpr std::int64_t DCA_RPM = 120;
inline constexpr std::int64_t CONNECT_PER_IP = 10;
inline constexpr double CONNECT_WINDOW = 600.0;

void llm_gate();
// Counts nothing inside a request the request-limits layer already admitted as an upload.
void upload_gate();
void file_gate(const std::string& bucket);
void ai_import_gate();
void scenario_gate();
void dca_gate();
void connect_gate();

}  // namespace app::limits::ratelimit
