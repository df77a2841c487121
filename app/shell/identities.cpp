/*
 * Settles the two ids from environment text, a file and random bytes. The workspace id is only
 * read here and judged by a separate check, while every device id taken from outside passes
 * through one trim-and-validate step. Resolving a device id tries the environment, then the file,
 * and only then makes and tries to store a new one, so a bad value at one source falls through to
 * the next instead of failing.
 */
#include "app/shell/identities.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "core/atomic_file.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"

namespace pellacrest::app {

namespace {

constexpr std::string_view kDevicePrefix = "dv_";
constexpr std::size_t kDeviceChars = 22;
constexpr std::string_view kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Far above a valid file (25 bytes plus blanks); a larger file is not read whole.
constexpr std::size_t kDeviceFileLimit = 4096;

bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The UTF-8 check comes before the trim, and the shape check after it, so "dv_" plus 22 characters
// and a final newline is accepted and returned without the newline.
std::optional<std::string> trimmed_valid(std::string_view text) {
  if (!core::is_valid_utf8(text)) return std::nullopt;
  std::string_view id = core::trim_white_space(text);
  if (!device_id_valid(id)) return std::nullopt;
  return std::string(id);
}

// The file's bytes when it is a regular file within the limit; a FIFO or a device planted in
// its place is never waited on.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // O_NONBLOCK lets the open of a FIFO return at once. The type is then checked on the open
  // descriptor, so the file tested is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes;
    std::array<char, 1024> buf{};
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(bytes);
        break;
      }
      bytes.append(buf.data(), static_cast<std::size_t>(n));
      // Leaves `out` empty, as a read error does: only reaching the end of the file yields bytes,
      // never a part of them. Exactly 4096 bytes still pass.
      if (bytes.size() > kDeviceFileLimit) break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string workspace_id_from(const char* env_value) {
  // Control characters are valid UTF-8 and pass here; workspace_id_valid is what refuses them.
  if (env_value == nullptr || !core::is_valid_utf8(env_value)) return std::string(kDefaultWorkspaceId);
  return env_value;
}

bool workspace_id_valid(std::string_view id) {
  if (id.empty()) return false;
  std::string_view rest = id;
  while (!rest.empty()) {
    auto scalar = core::decode_utf8(rest);
    if (!scalar || !scalar->valid) return false;
    char32_t c = scalar->scalar;
    // Compared as decoded scalars, not bytes: "À" is C3 80, and its second byte would wrongly look
    // like a control character.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    rest.remove_prefix(scalar->length);
  }
  return true;
}

std::string device_id_new() {
  std::array<std::uint8_t, kDeviceChars> bytes{};
  core::random_fill(bytes);
  std::string id(kDevicePrefix);
  // 256 is four times 64, so the mask favours no character. A byte of 200 gives 200 & 63 = 8, the
  // letter "I".
  for (std::uint8_t b : bytes) id.push_back(kUrlSafeAlphabet[b & 63]);
  return id;
}

bool device_id_valid(std::string_view text) {
  if (text.size() != kDevicePrefix.size() + kDeviceChars || !text.starts_with(kDevicePrefix)) return false;
  for (char c : text.substr(kDevicePrefix.size())) {
    if (!id_char(c)) return false;
  }
  return true;
}

std::string resolve_device_id(const char* env_value, const std::optional<std::filesystem::path>& data_folder) {
  if (env_value != nullptr) {
    if (auto id = trimmed_valid(env_value)) return *id;
  }
  if (!data_folder) return device_id_new();
  auto file = *data_folder / kDeviceIdFile;
  if (auto bytes = read_small_file(file)) {
    if (auto id = trimmed_valid(*bytes)) return *id;
  }
  std::string id = device_id_new();
  // Never rewritten in place: a reader or a crash sees the old id or the new one.
  core::AtomicWriteOptions private_folder{.secret = true};
  if (core::ensure_dir(*data_folder, private_folder)) {
    (void)core::write_file_atomic(file, core::as_bytes(id), private_folder);
  }
  return id;
}

}  // namespace pellacrest::app
