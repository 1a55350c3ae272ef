#include "app/limits/uploads.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/db/db.hpp"
#include "app/limits/identity.hpp"
#include "app/web/http.hpp"

namespace app::limits::uploads {

namespace {

constexpr std::uint64_t MB = 1048576;

std::string too_large(std::uint64_t limit) {
  return "File too large \xE2\x80\x94 " + std::to_string(std::max<std::uint64_t>(1, limit / MB)) + " MB max.";
}

// ---- image structure

struct Info {
  std::string mime;
  std::uint64_t width = 0, height = 0;
};

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint32_t be16(const unsigned char* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
std::uint32_t le16(const unsigned char* p) { return p[0] | (std::uint32_t(p[1]) << 8); }
std::uint32_t le24(const unsigned char* p) { return p[0] | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16); }
std::uint32_t le32(const unsigned char* p) { return le24(p) | (std::uint32_t(p[3]) << 24); }

std::uint32_t crc32(const unsigned char* p, std::size_t n) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

[[noreturn]] void invalid() { throw InvalidImage("Invalid image content"); }

const unsigned char PNG_SIG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Format from the first bytes: a MIME type of ours, "other" for an image format we do not take,
// "" for data that is no image we know.
std::string format_of(std::string_view raw) {
  auto u = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  if (n >= 8 && std::memcmp(u, PNG_SIG, 8) == 0) return "image/png";
  if (n >= 3 && u[0] == 0xFF && u[1] == 0xD8 && u[2] == 0xFF) return "image/jpeg";
  if (n >= 6 && (raw.substr(0, 6) == "GIF87a" || raw.substr(0, 6) == "GIF89a")) return "image/gif";
  if (n >= 12 && raw.substr(0, 4) == "RIFF" && raw.substr(8, 4) == "WEBP") return "image/webp";
  if (n >= 2 && raw.substr(0, 2) == "BM") return "other";
  if (n >= 4 && (raw.substr(0, 4) == std::string_view("II*\0", 4) || raw.substr(0, 4) == std::string_view("MM\0*", 4)))
    return "other";
  if (n >= 4 && raw.substr(0, 4) == std::string_view("\0\0\1\0", 4)) return "other";  // icon
  return "";
}

void png_size(std::string_view raw, Info& info) {
  auto u = reinterpret_cast<const unsigned char*>(raw.data());
  if (raw.size() < 33 || raw.substr(12, 4) != "IHDR" || be32(u + 8) != 13) invalid();
  info.width = be32(u + 16);
  info.height = be32(u + 20);
  if (!info.width || !info.height) invalid();
}

void png_verify(std::string_view raw) {
  auto u = reinterpret_cast<const unsigned char*>(raw.data());
  std::size_t pos = 8;
  bool idat = false;
  while (true) {
    if (raw.size() - pos < 12) invalid();
    std::uint32_t len = be32(u + pos);
    if (len > raw.size() - pos - 12) invalid();
    std::string_view type = raw.substr(pos + 4, 4);
    if (crc32(u + pos + 4, len + 4) != be32(u + pos + 8 + len)) invalid();
    if (type == "IDAT") idat = true;
    pos += 12 + len;
    if (type == "IEND") break;
  }
  if (!idat) invalid();
}

void gif_size(std::string_view raw, Info& info) {
  auto u = reinterpret_cast<const unsigned char*>(raw.data());
  if (raw.size() < 13) invalid();
  info.width = le16(u + 6);
  info.height = le16(u + 8);
}

// Walks the blocks; every frame's own size counts against the pixel limit as the logical screen
// does, since a decoder allocates for the frame whatever the screen says.
void gif_verify(std::string_view raw, std::uint64_t max_pixels) {
  auto u = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  std::size_t pos = 13;
  if (u[10] & 0x80) pos += 3u * (1u << ((u[10] & 7) + 1));
  auto skip_blocks = [&] {
    while (true) {
      if (pos >= n) invalid();
      unsigned len = u[pos++];
      if (len == 0) return;
      if (len > n - pos) invalid();
      pos += len;
    }
  };
  bool frame = false;
  while (true) {
    if (pos >= n) invalid();
    unsigned char b = u[pos++];
    if (b == 0x3B) break;  // trailer
    if (b == 0x21) {       // extension
      if (pos >= n) invalid();
      ++pos;
      skip_blocks();
    } else if (b == 0x2C) {  // image descriptor
      if (n - pos < 9) invalid();
      if (std::uint64_t{le16(u + pos + 4)} * le16(u + pos + 6) > max_pixels)
        throw InvalidImage("Image dimensions are too large");
      unsigned char flags = u[pos + 8];
      pos += 9;
      if (flags & 0x80) pos += 3u * (1u << ((flags & 7) + 1));
      if (pos >= n) invalid();
      ++pos;  // LZW minimum code size
      skip_blocks();
      frame = true;
    } else {
      invalid();
    }
  }
  if (!frame) invalid();
}

void jpeg_size(std::string_view raw, Info& info) {
  auto u = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  std::size_t pos = 2;
  while (true) {
    while (pos < n && u[pos] != 0xFF) invalid();
    while (pos < n && u[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= n) invalid();
    unsigned char m = u[pos++];
    if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) continue;
    if (m == 0xD9 || m == 0xDA) invalid();  // no frame header before the scan
    if (n - pos < 2) invalid();
    std::uint32_t len = be16(u + pos);
    if (len < 2 || len > n - pos) invalid();
    bool sof = (m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (len < 7) invalid();
      info.height = be16(u + pos + 3);
      info.width = be16(u + pos + 5);
      if (!info.width) invalid();
      return;
    }
    pos += len;
  }
}

void jpeg_verify(std::string_view raw) {
  auto u = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  std::size_t pos = 2;
  bool scanned = false;
  while (true) {
    if (pos >= n || u[pos] != 0xFF) invalid();
    while (pos < n && u[pos] == 0xFF) ++pos;
    if (pos >= n) invalid();
    unsigned char m = u[pos++];
    if (m == 0xD9) break;  // end of image
    if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) continue;
    if (n - pos < 2) invalid();
    std::uint32_t len = be16(u + pos);
    if (len < 2 || len > n - pos) invalid();
    pos += len;
    if (m == 0xDA) {
      // Entropy-coded data runs to the next marker that is not a stuffed byte or a restart.
      while (true) {
        if (pos + 1 >= n) invalid();
        if (u[pos] == 0xFF && u[pos + 1] != 0x00 && !(u[pos + 1] >= 0xD0 && u[pos + 1] <= 0xD7) && u[pos + 1] != 0xFF)
          break;
        ++pos;
      }
      scanned = true;
    }
  }
  if (!scanned) invalid();
}

void webp_size(std::string_view raw, Info& info) {
  auto u = reinterpret_cast<const unsigned char*>(raw.data());
  if (raw.size() < 25) invalid();
  std::string_view kind = raw.substr(12, 4);
  if (kind != "VP8L" && raw.size() < 30) invalid();
  if (kind == "VP8 ") {
    if (u[23] != 0x9D || u[24] != 0x01 || u[25] != 0x2A) invalid();
    info.width = le16(u + 26) & 0x3FFF;
    info.height = le16(u + 28) & 0x3FFF;
  } else if (kind == "VP8L") {
    if (u[20] != 0x2F) invalid();
    std::uint32_t bits = le32(u + 21);
    info.width = (bits & 0x3FFF) + 1;
    info.height = ((bits >> 14) & 0x3FFF) + 1;
  } else if (kind == "VP8X") {
    info.width = le24(u + 24) + 1;
    info.height = le24(u + 27) + 1;
  } else {
    invalid();
  }
  if (!info.width || !info.height) invalid();
}

void webp_verify(std::string_view raw) {
  auto u = reinterpret_cast<const unsigned char*>(raw.data());
  std::uint64_t riff = le32(u + 4);
  if (riff + 8 > raw.size() || riff < 4) invalid();
  std::size_t end = static_cast<std::size_t>(riff + 8);
  std::size_t pos = 12;
  bool image = false;
  while (pos < end) {
    if (end - pos < 8) invalid();
    std::string_view id = raw.substr(pos, 4);
    std::uint64_t len = le32(u + pos + 4);
    std::uint64_t padded = len + (len & 1);
    if (padded > end - pos - 8) {
      if (len > end - pos - 8) invalid();
    }
    if (id == "VP8 " || id == "VP8L" || id == "ANMF") image = true;
    pos += 8 + static_cast<std::size_t>(std::min<std::uint64_t>(padded, end - pos - 8));
  }
  if (!image) invalid();
}

}  // namespace

std::uint64_t mb(std::int64_t n) { return static_cast<std::uint64_t>(n) * MB; }

std::uint64_t env_mb(const std::string& name, std::int64_t default_mb) {
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) return mb(default_mb);
  std::string s(v);
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return mb(default_mb);
  s = s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'))
      return mb(default_mb);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return mb(default_mb);
  d = std::trunc(d);
  // Past what a byte count can hold: the default, as for any other unusable value.
  if (d <= 0 || d > 1.0e12) return mb(default_mb);
  return mb(static_cast<std::int64_t>(d));
}

std::string read_capped(Upload upload, std::uint64_t limit) {
  const std::string message = too_large(limit);
  if (upload.size && *upload.size > limit) throw web::HttpError(400, message);
  std::string buf;
  if (!upload.file) return buf;
  std::string chunk(CHUNK, '\0');
  while (true) {
    upload.file->read(chunk.data(), static_cast<std::streamsize>(CHUNK));
    std::streamsize got = upload.file->gcount();
    if (got <= 0) {
      if (upload.file->bad()) throw std::runtime_error("read failure of the uploaded file");
      return buf;
    }
    buf.append(chunk.data(), static_cast<std::size_t>(got));
    if (buf.size() > limit) throw web::HttpError(400, message);
  }
}

void require_storage_room(const std::string& content, const std::optional<std::string>& replacing) {
  if (!identity::ephemeral()) return;
  const std::uint64_t cap = env_mb("SOURCE_STORAGE_MAX_MB", 128);
  const std::string owner = identity::current().id;
  std::int64_t stored = db::with_session([&](db::Session& s) {
    const char* sql = s.dialect() == db::Dialect::postgresql
                          ? "SELECT COALESCE(SUM(OCTET_LENGTH(raw_content)), 0) FROM sources WHERE owner_sid = ?"
                          : "SELECT COALESCE(SUM(LENGTH(CAST(raw_content AS BLOB))), 0) FROM sources WHERE owner_sid = ?";
    return s.scalar<std::int64_t>(sql, db::Params{db::Value(owner)}).value_or(0);
  });
  std::int64_t used = stored - static_cast<std::int64_t>(replacing ? replacing->size() : 0);
  if (used + static_cast<std::int64_t>(content.size()) > static_cast<std::int64_t>(cap)) {
    throw web::HttpError(413, "Stored source files exceed the account storage limit (" + std::to_string(cap / MB) +
                                  " MB). Remove an old source before importing another.");
  }
}

std::string sniff_image(std::string_view raw, std::uint64_t max_pixels, const std::vector<std::string>& allowed) {
  const std::string format = format_of(raw);
  if (format.empty()) invalid();
  if (format == "other" || std::find(allowed.begin(), allowed.end(), format) == allowed.end())
    throw InvalidImage("Unsupported image type");
  Info info;
  info.mime = format;
  if (format == "image/png") png_size(raw, info);
  else if (format == "image/jpeg") jpeg_size(raw, info);
  else if (format == "image/gif") gif_size(raw, info);
  else webp_size(raw, info);
  if (info.width * info.height > max_pixels) throw InvalidImage("Image dimensions are too large");
  if (format == "image/png") png_verify(raw);
  else if (format == "image/jpeg") jpeg_verify(raw);
  else if (format == "image/gif") gif_verify(raw, max_pixels);
  else webp_verify(raw);
  return format;
}

}  // namespace app::limits::uploads
