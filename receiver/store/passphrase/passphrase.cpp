/*
 * Turns a passphrase into a key and uses it to seal bytes as text and to open that text again.
 * Both directions depend on the same normalised passphrase: sealing normalises its input itself,
 * while opening expects the caller to have done so with passphrase_check. The salt and nonce
 * travel in the text, so the passphrase is all that has to be remembered.
 */
#include "receiver/store/passphrase/passphrase.hpp"

#include <array>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

std::expected<SecretText, RxCode> passphrase_check(std::string_view passphrase) {
  SecretText normalised(core::nfkc(passphrase));
  // The length is taken after normalisation and in UTF-16 units, so a character outside the basic
  // plane counts as two and four of them are enough.
  if (core::utf16_len(normalised.view()) < 8) return std::unexpected(RxCode("passphrase_too_short"));
  return normalised;
}

core::SecretBytes passphrase_derive_key(std::string_view normalised, std::span<const std::uint8_t, 16> salt) {
  auto key = core::pbkdf2_hmac_sha256(core::as_bytes(normalised), salt, passphrase_iterations, 32);
  // Cannot fail with these parameters; an empty key would make the sealing step fail instead.
  return key ? std::move(*key) : core::SecretBytes();
}

std::expected<std::string, RxCode> seal_with_passphrase(std::string_view passphrase, core::ByteView plaintext) {
  // Normalising text that is already normalised changes nothing, so callers may pass either form
  // and get the same key.
  auto normalised = passphrase_check(passphrase);
  if (!normalised) return std::unexpected(normalised.error());
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 12> nonce{};
  core::random_fill(salt);
  core::random_fill(nonce);
  core::SecretBytes key = passphrase_derive_key(normalised->view(), salt);
  // The span below has a fixed length of 32 and would reach past the end of an empty key.
  if (key.size() != 32) return std::unexpected(RxCode("passphrase_encrypt_failed"));
  const core::Bytes sealed =
      core::aes_256_gcm_seal(std::span<const std::uint8_t, 32>(key.data(), 32), nonce, {}, plaintext);
  key.clear();
  std::string text(ppk1_prefix);
  text += core::base64url_encode(salt);
  text += '.';
  text += core::base64url_encode(nonce);
  text += '.';
  text += core::base64url_encode(sealed);
  return text;
}

std::expected<core::SecretBytes, RxCode> passphrase_blob_open(std::string_view normalised, std::string_view text) {
  if (!text.starts_with(ppk1_prefix)) return std::unexpected(RxCode("not_passphrase_blob"));
  std::string_view rest = text.substr(ppk1_prefix.size());
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = rest.find('.');
    // Without another dot the rest is the last part. "a.b." gives three parts, the last one empty,
    // and is refused below.
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  constexpr RxCode corrupt = "corrupt_passphrase_blob";
  if (parts.size() != 3) return std::unexpected(corrupt);
  for (std::string_view p : parts)
    if (p.empty()) return std::unexpected(corrupt);
  auto salt = core::base64url_decode_strict(parts[0]);
  auto nonce = core::base64url_decode_strict(parts[1]);
  auto sealed = core::base64url_decode_strict(parts[2]);
  // The sealed part must be longer than the tag alone, so a blob with no ciphertext counts as
  // corrupt.
  if (!salt || !nonce || !sealed || salt->size() != 16 || nonce->size() != 12 ||
      sealed->size() <= core::aes_gcm_tag_size)
    return std::unexpected(corrupt);
  core::SecretBytes key = passphrase_derive_key(normalised, std::span<const std::uint8_t, 16>(salt->data(), 16));
  if (key.size() != 32) return std::unexpected(RxCode("wrong_passphrase"));
  auto opened = core::aes_256_gcm_open(std::span<const std::uint8_t, 32>(key.data(), 32),
                                       std::span<const std::uint8_t, 12>(nonce->data(), 12), {}, *sealed);
  key.clear();
  // A failed tag check cannot tell a wrong passphrase from altered data, so both give this code.
  if (!opened) return std::unexpected(RxCode("wrong_passphrase"));
  return std::move(*opened);
}

}  // namespace pellacrest::receiver
