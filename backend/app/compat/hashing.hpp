#pragma once
// Digests over exact byte texts: stable row ids (SHA-1), content and revision hashes
// (SHA-256) and keyed signatures (HMAC-SHA256, HMAC-SHA512), as raw bytes or lower-case hexadecimal.
#include <array>
#include <string>
#include <string_view>

namespace app::compat::hashing {

using Sha1Digest = std::array<unsigned char, 20>;
using Sha256Digest = std::array<unsigned char, 32>;
using Sha512Digest = std::array<unsigned char, 64>;

Sha1Digest sha1(std::string_view data);
Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
Sha512Digest hmac_sha512(std::string_view key, std::string_view data);

// Lower-case hexadecimal: 40 digits for SHA-1, 64 for SHA-256 and HMAC-SHA256.
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Lower-case hexadecimal of any bytes.
std::string to_hex(std::string_view bytes);

// Incremental SHA-256 for texts built piece by piece (large documents, streamed files).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Sha256Digest finish();  // the object may not be updated afterwards
  std::string finish_hex();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace app::compat::hashing
