#include "app/compat/hashing.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace app::compat::hashing {
namespace {

// The algorithms are fetched once: handing EVP_sha1() to EVP_Digest looks the implementation up
// again on every call, which costs more than hashing a short row text. A fetched EVP_MD is
// immutable and may be shared between threads.
const EVP_MD* fetched(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error(std::string("digest ") + name + " unavailable");
  return md;
}

const EVP_MD* sha1_md() {
  static const EVP_MD* md = fetched("SHA1");
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetched("SHA256");
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One context per thread, reinitialised per digest: no allocation per call.
EVP_MD_CTX* thread_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::runtime_error("digest context unavailable");
  return ctx.get();
}

template <std::size_t N>
std::array<unsigned char, N> digest(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, N> out{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = thread_ctx();
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N) {
    throw std::runtime_error("digest failed");
  }
  return out;
}

template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& d) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), N));
}

}  // namespace

Sha1Digest sha1(std::string_view data) { return digest<20>(sha1_md(), data); }
Sha256Digest sha256(std::string_view data) { return digest<32>(sha256_md(), data); }

namespace {

template <std::size_t N>
std::array<unsigned char, N> hmac(const EVP_MD* md, std::string_view key, std::string_view data, const char* what) {
  std::array<unsigned char, N> out{};
  unsigned int len = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static const unsigned char empty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
  if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           out.data(), &len) == nullptr ||
      len != out.size()) {
    throw std::runtime_error(what);
  }
  return out;
}

}  // namespace

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac<32>(EVP_sha256(), key, data, "HMAC-SHA256 failed");
}

Sha512Digest hmac_sha512(std::string_view key, std::string_view data) {
  return hmac<64>(EVP_sha512(), key, data, "HMAC-SHA512 failed");
}

std::string sha1_hex(std::string_view data) { return hex(sha1(data)); }
std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }
std::string hmac_sha256_hex(std::string_view key, std::string_view data) { return hex(hmac_sha256(key, data)); }

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0x0F];
  }
  return out;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(new Impl) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex2(impl_->ctx, sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(impl_->ctx);
    delete impl_;
    throw std::runtime_error("SHA-256 init failed");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(impl_->ctx);
  delete impl_;
}

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) throw std::runtime_error("SHA-256 update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1) throw std::runtime_error("SHA-256 final failed");
  return out;
}

std::string Sha256::finish_hex() { return hex(finish()); }

}  // namespace app::compat::hashing
