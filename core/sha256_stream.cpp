/*
 * Computes a running SHA-256 through OpenSSL's EVP interface. Each stream owns one digest context,
 * which the constructor starts, update() feeds and digest() reads by finishing a copy. An OpenSSL
 * failure ends the process through fatal(), so callers get no error to handle.
 */
#include "core/sha256_stream.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace pellacrest::core {
namespace {

// Only a broken or out-of-memory OpenSSL fails here; a digest has no failure value to give.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "pellacrest: OpenSSL failure in %s\n", what);
  std::abort();
}

// Fetched on first use and then shared by later streams; the local static makes that first fetch
// thread-safe.
const EVP_MD* sha256_md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) fatal("SHA256 fetch");
    return m;
  }();
  return md;
}

EVP_MD_CTX* copy_of(const EVP_MD_CTX* from) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_MD_CTX_copy_ex(ctx, from) != 1) fatal("SHA256 copy");
  return ctx;
}

}  // namespace

void Sha256Stream::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr) != 1) fatal("SHA256 init");
}

Sha256Stream::Sha256Stream(const Sha256Stream& other) : ctx_(copy_of(other.ctx_.get())) {}

Sha256Stream& Sha256Stream::operator=(const Sha256Stream& other) {
  if (this != &other) ctx_.reset(copy_of(other.ctx_.get()));
  return *this;
}

// A moved-from stream holds a null context, so it may only be assigned to or destroyed.
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(ByteView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) fatal("SHA256 update");
}

std::array<std::uint8_t, 32> Sha256Stream::digest() const {
  // Finalising ends a context, so only the copy is finished: after "ab", digest(), then "c", the
  // next digest covers "abc".
  Sha256Stream copy(*this);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy.ctx_.get(), out.data(), &len) != 1 || len != out.size())
    fatal("SHA256 final");
  return out;
}

}  // namespace pellacrest::core
