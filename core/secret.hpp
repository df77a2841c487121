// Owned secret bytes (keys, passphrases, decrypted secrets) that are wiped when destroyed or
// moved from, and never printed: every debug form is "[REDACTED]".
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>

#include "core/bytes.hpp"

namespace pellacrest::core {

// Overwrites the bytes with zeros in a way the compiler may not remove.
void secure_wipe(std::span<std::uint8_t> bytes);

class SecretBytes {
 public:
  SecretBytes() = default;
  // count zero bytes, to be filled through span().
  explicit SecretBytes(std::size_t count);
  // Takes the buffer over; the caller's vector is left empty.
  explicit SecretBytes(Bytes&& bytes) noexcept;
  // Copies; the caller remains responsible for its own copy.
  explicit SecretBytes(ByteView bytes);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  // Copies of a secret are made on purpose only, through clone().
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes clone() const;

  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  ByteView view() const noexcept { return ByteView(bytes_); }
  std::span<std::uint8_t> span() noexcept { return std::span<std::uint8_t>(bytes_); }

  // Wipes and empties.
  void clear() noexcept;
  // Always "[REDACTED]".
  std::string debug_string() const;

 private:
  Bytes bytes_;
};

// Prints "[REDACTED]".
std::ostream& operator<<(std::ostream& out, const SecretBytes& secret);

}  // namespace pellacrest::core
