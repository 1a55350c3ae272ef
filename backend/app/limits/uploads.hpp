#pragma once
// The checks every route that receives a file relies on: reading an uploaded file in bounded
// chunks (`read_capped`, 400 past the limit), the owner's source storage quota on the hosted server
// (`require_storage_room`, 413), identifying and verifying an uploaded image from its bytes
// (`sniff_image`), and megabyte settings turned into byte counts (`mb`, `env_mb`; 1 MB = 1048576).
#include <cstdint>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app::limits::uploads {

inline constexpr std::size_t CHUNK = 65536;
inline constexpr std::uint64_t MAX_PIXELS = 16000000;

std::uint64_t mb(std::int64_t n);
// The variable read as a decimal number of megabytes, truncated; unset, empty, not a finite
// number, zero or negative gives `default_mb`.
std::uint64_t env_mb(const std::string& name, std::int64_t default_mb);

// An uploaded file: the size the form reader counted (when it did) and the stream holding it.
struct Upload {
  std::optional<std::uint64_t> size;
  std::istream* file = nullptr;
};

// The whole file; 400 "File too large — N MB max." when the declared size or the bytes read pass
// `limit` (N = max(1, whole megabytes of the limit)). Holds at most limit + CHUNK bytes.
std::string read_capped(Upload upload, std::uint64_t limit);

// On the hosted server: 413 when the running owner's stored statement text (UTF-8 bytes, summed
// in the database) less `replacing`, plus `content`, would pass SOURCE_STORAGE_MAX_MB (128).
void require_storage_room(const std::string& content, const std::optional<std::string>& replacing = std::nullopt);

// A refused image: "Unsupported image type", "Image dimensions are too large" or "Invalid image
// content".
class InvalidImage : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The MIME type of a PNG, JPEG, WEBP or GIF image, told from its bytes alone. The type is settled
// first, then the pixel count from the header, then the structure of the whole encoded data is
// walked (chunks and their checksums, markers, blocks) without decoding pixels.
std::string sniff_image(std::string_view raw, std::uint64_t max_pixels = MAX_PIXELS,
                        const std::vector<std::string>& allowed = {"image/png", "image/jpeg", "image/webp",
                                                                   "image/gif"});

}  // namespace app::limits::uploads
