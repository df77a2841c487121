// SHA-256 fed piece by piece, for content that arrives in chunks (received files). The state
// can be copied, so a digest can be read out while the original goes on taking bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/bytes.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace pellacrest::core {

class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(const Sha256Stream& other);
  Sha256Stream& operator=(const Sha256Stream& other);
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  ~Sha256Stream();

  void update(ByteView data);
  // The digest of everything fed so far; the state itself is left as it was.
  std::array<std::uint8_t, 32> digest() const;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace pellacrest::core
