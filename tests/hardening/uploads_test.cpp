// Upload reading, megabyte settings, the storage quota (real SQLite) and the image checks on
// generated PNG, JPEG, WEBP and GIF bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <sstream>

#include "app/db/db.hpp"
#include "app/limits/identity.hpp"
#include "app/limits/streaming.hpp"
#include "app/limits/uploads.hpp"
#include "app/web/http.hpp"
#include "support/test_support.hpp"

namespace up = app::limits::uploads;

namespace {

std::uint32_t crc32(const std::string& s) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}
std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string le16(std::uint32_t v) { return {char(v), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}
std::string png(std::uint32_t w, std::uint32_t h) {
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", std::string("\x78\x9c\x63\x00", 4)) +
         png_chunk("IEND", "");
}
std::string jpeg(std::uint16_t w, std::uint16_t h) {
  std::string s = "\xFF\xD8";
  s += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  s += std::string("\xFF\xC0\x00\x11\x08", 5) + char(h >> 8) + char(h) + char(w >> 8) + char(w) +
       std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  s += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14);
  s += std::string("\x12\x34\xFF\x00\x56", 5);  // entropy-coded data with a stuffed byte
  s += "\xFF\xD9";
  return s;
}
// A GIF whose logical screen is w x h and whose one frame is frame_w x frame_h (the screen's size
// when not given).
std::string gif(std::uint16_t w, std::uint16_t h, std::uint16_t frame_w = 0, std::uint16_t frame_h = 0) {
  std::string s = "GIF89a" + le16(w) + le16(h) + std::string("\x00\x00\x00", 3);
  s += "\x2C" + le16(0) + le16(0) + le16(frame_w ? frame_w : w) + le16(frame_h ? frame_h : h) + std::string("\x00", 1);
  s += std::string("\x02\x02\x4C\x01\x00", 5);  // LZW size, one sub-block, terminator
  s += "\x3B";
  return s;
}
std::string webp(std::uint32_t w, std::uint32_t h) {
  std::uint32_t bits = (w - 1) | ((h - 1) << 14);
  std::string data = "\x2F" + le32(bits) + std::string("\x00\x00\x00", 3);
  std::string chunk = "VP8L" + le32(static_cast<std::uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunk.size())) + "WEBP" + chunk;
}

std::string sniff_error(const std::string& raw, const std::vector<std::string>& allowed = {"image/png", "image/jpeg",
                                                                                          "image/webp", "image/gif"}) {
  try {
    return "ok " + up::sniff_image(raw, up::MAX_PIXELS, allowed);
  } catch (const up::InvalidImage& e) {
    return e.what();
  }
}

}  // namespace

TEST(Images, GeneratedImagesAreIdentifiedAndChecked) {
  std::mt19937 rng(7);
  std::string noise(512, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string p = png(4000, 4000);
  struct Case {
    const char* name;
    std::string raw;
    std::string expected;
  };
  const Case cases[] = {
      {"png", png(10, 20), "ok image/png"},
      {"png of 16,000,000 pixels", p, "ok image/png"},
      {"png of 4001 x 4000", png(4001, 4000), "Image dimensions are too large"},
      {"jpeg", jpeg(640, 480), "ok image/jpeg"},
      {"jpeg too large", jpeg(5000, 4000), "Image dimensions are too large"},
      {"gif", gif(3, 3), "ok image/gif"},
      {"gif of one pixel whose frame is 65535 x 65535", gif(1, 1, 65535, 65535), "Image dimensions are too large"},
      {"gif whose frame is smaller than its screen", gif(400, 300, 40, 30), "ok image/gif"},
      {"webp", webp(300, 200), "ok image/webp"},
      {"webp too large", webp(16000, 16000), "Image dimensions are too large"},
      {"png cut short", p.substr(0, p.size() - 10), "Invalid image content"},
      {"png cut inside its header", p.substr(0, 20), "Invalid image content"},
      {"png with a damaged chunk", [&] { std::string d = p; d[40] ^= 0x55; return d; }(), "Invalid image content"},
      {"jpeg without its end", jpeg(10, 10).substr(0, jpeg(10, 10).size() - 2), "Invalid image content"},
      {"gif without its trailer", gif(3, 3).substr(0, gif(3, 3).size() - 1), "Invalid image content"},
      {"webp cut short", webp(3, 3).substr(0, 24), "Invalid image content"},
      {"random bytes", noise, "Invalid image content"},
      {"empty", "", "Invalid image content"},
      {"bitmap", "BM" + std::string(100, '\0'), "Unsupported image type"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_error(c.raw), c.expected) << c.name;
  EXPECT_EQ(sniff_error(gif(3, 3), {"image/png", "image/jpeg", "image/webp"}), "Unsupported image type");
  // The type decides before the size.
  EXPECT_EQ(sniff_error(gif(60000, 60000), {"image/png"}), "Unsupported image type");
}

TEST(Uploads, MegabyteSettings) {
  EXPECT_EQ(up::mb(8), 8388608u);
  struct Case {
    const char* value;
    std::uint64_t bytes;
  };
  const Case cases[] = {{nullptr, 8388608}, {"2.9", 2097152}, {"1e1", 10485760}, {"0", 8388608}, {"0.5", 8388608},
                        {"-3", 8388608},    {"", 8388608},    {"lots", 8388608}, {"inf", 8388608}, {" 3 ", 3145728}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("QV_TEST_MB", c.value, 1);
    else
      unsetenv("QV_TEST_MB");
    EXPECT_EQ(up::env_mb("QV_TEST_MB", 8), c.bytes) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QV_TEST_MB");
}

TEST(Uploads, ReadCapped) {
  const std::uint64_t limit = up::mb(8);
  struct Case {
    std::size_t size;
    std::optional<std::uint64_t> declared;
    std::uint64_t limit;
    const char* refusal;  // null: read whole
    bool reads;
  };
  const Case cases[] = {
      {static_cast<std::size_t>(limit), std::nullopt, limit, nullptr, true},
      {static_cast<std::size_t>(limit) + 1, std::nullopt, limit, "File too large \xE2\x80\x94 8 MB max.", true},
      {10, limit + 1, limit, "File too large \xE2\x80\x94 8 MB max.", false},  // refused before reading
      {10, 5, limit, nullptr, true},                                           // the bytes decide
      {0, std::nullopt, limit, nullptr, true},
      {600000, std::nullopt, 500000, "File too large \xE2\x80\x94 1 MB max.", true},
      {2000000, std::nullopt, 1572864, "File too large \xE2\x80\x94 1 MB max.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::istringstream file(std::string(c.size, 'z'));
    try {
      std::string got = up::read_capped(up::Upload{c.declared, &file}, c.limit);
      EXPECT_EQ(c.refusal, nullptr);
      EXPECT_EQ(got.size(), c.size);
    } catch (const app::web::HttpError& e) {
      ASSERT_NE(c.refusal, nullptr);
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.detail, c.refusal);
      if (!c.reads) {
        EXPECT_EQ(file.tellg(), 0);
      }
    }
  }
}

TEST(Uploads, StorageQuota) {
  qvtest::TempDir dir;
  app::db::configure("sqlite:///" + (dir.path() / "quota.db").string());
  app::db::with_session([](app::db::Session& s) {
    s.exec("CREATE TABLE sources (id INTEGER PRIMARY KEY, owner_sid TEXT, raw_content TEXT)");
    s.exec("INSERT INTO sources (owner_sid, raw_content) VALUES (?, ?)",
           app::db::Params{app::db::Value("owner-1"), app::db::Value(std::string(100 * 1048576, 'a'))});
    s.exec("INSERT INTO sources (owner_sid, raw_content) VALUES (?, ?)",
           app::db::Params{app::db::Value("owner-2"), app::db::Value(std::string(200 * 1048576, 'b'))});
  });
  namespace identity = app::limits::identity;
  identity::install({[] { return identity::Caller{"owner-1", true, 1}; }, {}});
  const std::string room(28 * 1048576, 'c');
  auto refused = [](const std::string& content, const std::optional<std::string>& replacing = std::nullopt) {
    try {
      up::require_storage_room(content, replacing);
      return std::string();
    } catch (const app::web::HttpError& e) {
      EXPECT_EQ(e.status, 413);
      return e.detail.get<std::string>();
    }
  };
  identity::set_ephemeral_for_tests(false);
  EXPECT_EQ(refused(room + room + room), "");  // no quota on the desktop
  identity::set_ephemeral_for_tests(true);
  EXPECT_EQ(refused(room), "");
  EXPECT_EQ(refused(room + "x"),
            "Stored source files exceed the account storage limit (128 MB). Remove an old source before importing another.");
  EXPECT_EQ(refused(room + "x", std::string(10, 'a')), "");  // the replaced content no longer counts
  // Multi-byte text counts by its UTF-8 bytes: 1,000 two-byte characters are 2,000 bytes.
  std::string two_byte;
  for (int i = 0; i < 1000; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(refused(std::string(28 * 1048576 - 2000, 'c') + two_byte), "");
  EXPECT_NE(refused(std::string(28 * 1048576 - 1999, 'c') + two_byte), "");
  setenv("SOURCE_STORAGE_MAX_MB", "64", 1);
  EXPECT_NE(refused("x").find("(64 MB)"), std::string::npos);
  unsetenv("SOURCE_STORAGE_MAX_MB");
  identity::set_ephemeral_for_tests(std::nullopt);
  identity::install({});
  app::db::configure("sqlite://");
}

TEST(ClosingStream, CloseRunsOnceWhateverEndsTheStream) {
  int closed = 0;
  auto s = app::limits::streaming::closing_streaming_response(
      [n = 0]() mutable -> std::optional<std::string> {
        if (n++ < 2) return std::string("{}\n");
        return std::nullopt;
      },
      [&] { ++closed; });
  EXPECT_EQ(s.response.headers.get("content-type").value_or(""), "application/x-ndjson");
  while (s.response.stream()) {
  }
  EXPECT_EQ(closed, 0);  // built and read, but the server has not ended it yet
  s.response.on_close();
  s.close_stream();  // a second call from elsewhere does nothing
  s.response.on_close();
  EXPECT_EQ(closed, 1);

  int never = 0;
  {
    auto unused = app::limits::streaming::closing_streaming_response([] { return std::optional<std::string>(); },
                                                                      [&] { ++never; });
  }
  EXPECT_EQ(never, 0);  // an answer that is never sent does not close by itself
}
