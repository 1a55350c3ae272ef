#include "app/limits/request_limits.hpp"

#include <cctype>
#include <limits>
#include <memory>

#include "app/limits/multipart.hpp"
#include "app/limits/ratelimit.hpp"
#include "app/limits/upload_flag.hpp"
#include "app/limits/uploads.hpp"
#include "app/workers/pools.hpp"

namespace app::limits::request_limits {

namespace {

constexpr std::uint64_t ENVELOPE = 65536;

workers::pools::Gate uploads_gate{2};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string too_large_detail(std::string_view path, bool upload) {
  if (!upload) return "The request is too large.";
  std::uint64_t cap = byte_limit(path);
  return "File too large \xE2\x80\x94 " + std::to_string((cap - ENVELOPE) / uploads::mb(1)) + " MB max.";
}

// Content-Length as a decimal integer, surrounding blanks and a sign allowed; nullopt when invalid.
std::optional<long long> parse_length(const std::string& text) {
  std::size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  std::size_t e = text.find_last_not_of(" \t");
  std::string_view s(text.data() + b, e - b + 1);
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // A length past any cap stays a length (413), however many digits it has.
    v = v > 100000000000000000LL ? std::numeric_limits<long long>::max() : v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

std::uint64_t byte_limit(std::string_view path) {
  if (path == "/api/sources/upload") return uploads::env_mb("UPLOAD_MAX_MB", 8) + ENVELOPE;
  if (path == "/api/assistant/extract-text") return uploads::mb(20) + ENVELOPE;
  if (path == "/api/import/ai/extract") return uploads::mb(20) + ENVELOPE;
  if (path == "/api/divuruvav-sync/snapshot") return uploads::mb(32) + ENVELOPE;
  if (starts_with(path, "/api/compute/")) return uploads::mb(10);
  if (starts_with(path, "/api/assistant/") || starts_with(path, "/api/chat") || starts_with(path, "/api/sync") ||
      starts_with(path, "/api/agent/"))
    return uploads::mb(20);
  return DEFAULT_BYTES;
}

bool is_upload(std::string_view method, std::string_view path) {
  return method == "POST" && (path == "/api/sources/upload" || path == "/api/assistant/extract-text");
}

web::BodyPolicy body_policy(std::string_view method, std::string_view path, const web::Headers& headers) {
  web::BodyPolicy policy;
  const bool upload = is_upload(method, path);
  policy.cap = byte_limit(path);
  policy.too_large = too_large_detail(path, upload);
  if (upload) {
    if (!uploads_gate.try_acquire()) {
      policy.refuse = web::HttpError(503, "Too many concurrent uploads; retry shortly.", web::Headers{{"Retry-After", "2"}});
      return policy;
    }
    // Held until the answer has been sent: the slot covers the transfer and the whole processing.
    policy.hold = std::shared_ptr<void>(static_cast<void*>(&uploads_gate), [](void*) { uploads_gate.release(); });
  }
  auto declared = headers.last("content-length");
  if (declared) {
    auto length = parse_length(*declared);
    if (!length || *length < 0) {
      policy.refuse = web::HttpError(400, "Invalid Content-Length.");
    } else if (static_cast<std::uint64_t>(*length) > policy.cap) {
      policy.refuse = web::HttpError(413, policy.too_large);
    }
  }
  return policy;
}

void watch_multipart(const std::string& content_type, std::string_view body) {
  auto [kind, options] = multipart::parse_content_type(content_type);
  if (kind != "multipart/form-data" || !options.count("boundary")) return;
  int parts = 0;
  std::uint64_t header_bytes = 0;
  multipart::Callbacks cb;
  cb.part_begin = [&] {
    header_bytes = 0;
    if (++parts > MAX_PARTS) throw web::HttpError(413, "Too many multipart parts (maximum 8).");
  };
  auto count = [&](std::string_view piece) {
    header_bytes += piece.size();
    if (header_bytes > MAX_PART_HEADER_BYTES) throw web::HttpError(413, "Multipart headers are too large.");
  };
  cb.header_field = count;
  cb.header_value = count;
  try {
    multipart::Parser parser(options["boundary"], std::move(cb));
    // Fed in the pieces the body arrives in, so a breach stops the walk at once.
    for (std::size_t off = 0; off < body.size(); off += web::BODY_CHUNK) parser.write(body.substr(off, web::BODY_CHUNK));
    if (!parser.finished()) throw web::HttpError(400, "Incomplete multipart upload.");
  } catch (const multipart::ParseError&) {
    throw web::HttpError(400, "Malformed multipart upload.");
  }
}

web::Layer request_limits_layer() {
  return [](web::Request& req, const web::Next& next) -> web::Response {
    // A request refused on its headers or while its body was read is answered by the route table.
    if (req.refusal || !is_upload(req.method, req.path)) return next(req);
    ratelimit::upload_gate();
    AdmitUpload admitted;
    watch_multipart(req.header("content-type").value_or(""), req.body);
    return next(req);
  };
}

void install(web::App& app) {
  app.set_body_limit(body_policy);
  app.add_layer(request_limits_layer());
}

std::string read_capped(web::Request& request, std::uint64_t limit) {
  std::string buf;
  while (auto chunk = request.read_chunk()) {
    if (buf.size() + chunk->size() > limit) throw web::HttpError(413, "The request is too large.");
    buf.append(*chunk);
  }
  return buf;
}

int uploads_in_progress() { return uploads_gate.slots() - uploads_gate.available(); }

}  // namespace app::limits::request_limits
