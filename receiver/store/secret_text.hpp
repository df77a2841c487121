// Text members that hold keys, tokens and pairing secrets: wiped when released, readable from
// JSON like any text, and never printed (the debug form is "[REDACTED]").
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/json_read.hpp"

namespace pellacrest::receiver {

// The failure value of the receiver's store and key code: a fixed snake_case code.
using RxCode = std::string_view;

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : value_(std::move(text)) {}
  SecretText(const SecretText& other) : value_(other.value_) {}
  SecretText(SecretText&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe();
      value_ = other.value_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      value_ = std::move(other.value_);
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  const std::string& str() const noexcept { return value_; }
  std::string_view view() const noexcept { return value_; }
  std::string& mutable_str() noexcept { return value_; }
  bool operator==(const SecretText& other) const { return value_ == other.value_; }
  static constexpr std::string_view debug_string() { return "[REDACTED]"; }

 private:
  void wipe() noexcept;
  std::string value_;
};

}  // namespace pellacrest::receiver

namespace pellacrest::core {
template <>
struct JsonRead<receiver::SecretText> {
  template <class S>
  static bool read(S& s, receiver::SecretText& v) { return s.read_string(v.mutable_str()); }
};
}  // namespace pellacrest::core
