#include "core/secret.hpp"

#include <openssl/crypto.h>

#include <ostream>

namespace pellacrest::core {

void secure_wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::size_t count) : bytes_(count, 0) {}

SecretBytes::SecretBytes(Bytes&& bytes) noexcept : bytes_(std::move(bytes)) { bytes.clear(); }

SecretBytes::SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::~SecretBytes() { clear(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  // A moved vector hands its buffer over, so nothing is left to wipe; clear() makes sure of it
  // whatever the library does.
  other.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.clear();
  }
  return *this;
}

SecretBytes SecretBytes::clone() const { return SecretBytes(view()); }

void SecretBytes::clear() noexcept {
  secure_wipe(bytes_);
  bytes_.clear();
  bytes_.shrink_to_fit();
}

std::string SecretBytes::debug_string() const { return "[REDACTED]"; }

std::ostream& operator<<(std::ostream& out, const SecretBytes&) { return out << "[REDACTED]"; }

}  // namespace pellacrest::core
