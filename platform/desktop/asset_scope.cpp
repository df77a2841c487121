/*
 * Decides which local files pages may load, and builds the URLs that name them. Grants store
 * canonical folders; resolve decodes a request, makes the file canonical and compares it with both
 * grants. asset_url_for is the inverse of that decoding, so the two must agree on one encoding
 * layer. The mutex lets grants change while requests are resolved.
 */
#include "platform/desktop/asset_scope.hpp"

#include <system_error>

#include "core/encoding.hpp"
#include "platform/desktop/origins.hpp"

namespace pellacrest::platform::desktop {

namespace {

namespace fs = std::filesystem;

// Canonicalising needs an existing path, so a folder must be created before it is granted.
std::optional<fs::path> canonical_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
  return canonical;
}

// True when `file` is `folder` itself or lies below it, compared part by part.
bool lies_under(const fs::path& file, const fs::path& folder) {
  // Comparing parts keeps "/home/u/prints2/a.pdf" out of "/home/u/prints", which a plain string
  // prefix test would let in.
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

}  // namespace

bool AssetScope::set_print_folder(const fs::path& folder) {
  auto canonical = canonical_folder(folder);
  if (!canonical) return false;
  // The lock is taken only after the file system calls, so a slow disk does not hold up other
  // threads.
  std::lock_guard lock(mutex_);
  print_folder_ = std::move(canonical);
  return true;
}

bool AssetScope::set_save_folder(const fs::path& folder) {
  auto canonical = canonical_folder(folder);
  if (!canonical) return false;
  std::lock_guard lock(mutex_);
  save_folder_ = std::move(canonical);
  return true;
}

std::optional<fs::path> AssetScope::resolve(std::string_view request_path) const {
  if (!request_path.starts_with('/')) return std::nullopt;
  // The first slash belongs to the URL and the path's own slash is encoded: "/%2Ftmp%2Fa.pdf"
  // decodes to "/tmp/a.pdf". A relative path is refused.
  auto decoded = core::percent_decode(request_path.substr(1), core::PercentDecodeRules{.refuse_nul = true});
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  std::error_code ec;
  fs::path file = fs::canonical(fs::path(*decoded), ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& folder : {print_folder_, save_folder_}) {
    if (folder && lies_under(file, *folder)) return file;
  }
  return std::nullopt;
}

std::string asset_url_for(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = asset_origin() + "/";
  // The byte must be unsigned for the shift below to index the hex table: 0xC3 gives "%C3". The
  // unescaped set is that of encodeURIComponent, so slashes become "%2F".
  for (unsigned char c : path.string()) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace pellacrest::platform::desktop
