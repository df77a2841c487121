// Small helpers shared by the store's query code (not for use outside hub/store): positional
// binding of several values at once, error propagation, and sealing/opening of payload columns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/bytes.hpp"
#include "core/secret.hpp"
#include "core/sqlite.hpp"
#include "hub/error.hpp"
#include "hub/store/sealing.hpp"

// Leaves the enclosing function with the error of a failed std::expected.
#define HUB_TRY(expr)                                                   \
  do {                                                                  \
    auto hub_try_result_ = (expr);                                      \
    if (!hub_try_result_) return std::unexpected(std::move(hub_try_result_.error())); \
  } while (0)

// Declares var as the std::expected result of expr and leaves with its error on failure.
#define HUB_LET(var, expr) \
  auto var = (expr);       \
  if (!var) return std::unexpected(std::move(var.error()))

namespace pellacrest::hub::store_detail {

using Result = std::expected<void, HubError>;

inline Result bind_one(core::sqlite::Statement& s, int i, std::string_view v) { return s.bind_text(i, v); }
inline Result bind_one(core::sqlite::Statement& s, int i, const std::string& v) { return s.bind_text(i, std::string_view(v)); }
inline Result bind_one(core::sqlite::Statement& s, int i, const char* v) { return s.bind_text(i, std::string_view(v)); }
inline Result bind_one(core::sqlite::Statement& s, int i, const std::optional<std::string>& v) {
  return s.bind_text_opt(i, v);
}
inline Result bind_one(core::sqlite::Statement& s, int i, std::nullopt_t) { return s.bind_null(i); }
inline Result bind_one(core::sqlite::Statement& s, int i, std::int64_t v) { return s.bind_int64(i, v); }
inline Result bind_one(core::sqlite::Statement& s, int i, core::ByteView v) { return s.bind_blob(i, v); }

// Binds ?1, ?2, ... in order; stops at the first failure.
template <class... Args>
Result bind_all(core::sqlite::Statement& s, const Args&... args) {
  Result result;
  int index = 0;
  ((result ? (void)(result = bind_one(s, ++index, args)) : (void)0), ...);
  return result;
}

inline std::int64_t flag(bool value) { return value ? 1 : 0; }

// A row's sealed payload as read from its two columns.
struct SealedColumns {
  core::Bytes nonce;
  core::Bytes ct;
};

inline SealedColumns read_sealed(const core::sqlite::Statement& s, int nonce_col) {
  return SealedColumns{s.column_blob(nonce_col), s.column_blob(nonce_col + 1)};
}

inline std::expected<core::SecretBytes, HubError> open_sealed(const AeadCipher& cipher,
                                                              std::string_view aad,
                                                              const SealedColumns& sealed) {
  return open_row_plaintext(cipher, aad, sealed.nonce, sealed.ct);
}

inline core::ByteView nonce_view(const SealedValue& v) { return core::ByteView(v.nonce); }

// Decodes opened JSON with a record reader; its failure sentence becomes Serialization.
template <class Decode>
auto decode_plain(const core::SecretBytes& plain, Decode&& decode)
    -> std::expected<typename std::invoke_result_t<Decode, std::string_view>::value_type, HubError> {
  auto record = std::forward<Decode>(decode)(core::as_chars(plain.view()));
  if (!record) return std::unexpected(HubError::serialization(record.error().text()));
  return std::move(*record);
}

// Opens a sealed row and decodes it.
template <class Decode>
auto open_decode(const AeadCipher& cipher, std::string_view aad, const SealedColumns& sealed,
                 Decode&& decode)
    -> std::expected<typename std::invoke_result_t<Decode, std::string_view>::value_type, HubError> {
  auto plain = open_sealed(cipher, aad, sealed);
  if (!plain) return std::unexpected(std::move(plain.error()));
  return decode_plain(*plain, std::forward<Decode>(decode));
}

// Seals an encoder's JSON text; the text is wiped whatever happens.
inline std::expected<SealedValue, HubError> seal_text(const AeadCipher& cipher,
                                                      std::string_view aad, std::string json) {
  return seal_row_json(cipher, aad, json);
}

// Two JSON objects as one: "{a}" and "{b}" give "{a,b}". The parts never share a member.
inline std::expected<core::SecretBytes, HubError> joined_objects(const core::SecretBytes& head,
                                                          const core::SecretBytes& texts) {
  const std::size_t h = head.size();
  const std::size_t t = texts.size();
  if (h < 2 || t < 2 || head.data()[0] != '{' || head.data()[h - 1] != '}' || texts.data()[0] != '{' ||
      texts.data()[t - 1] != '}') {
    return std::unexpected(HubError::serialization("a message's parts are not JSON objects"));
  }
  const bool head_empty = h == 2;
  core::SecretBytes out(h - 1 + (head_empty ? 0 : 1) + t - 1);
  std::uint8_t* at = std::copy(head.data(), head.data() + h - 1, out.data());
  if (!head_empty) *at++ = ',';
  std::copy(texts.data() + 1, texts.data() + t, at);
  return out;
}

}  // namespace pellacrest::hub::store_detail
