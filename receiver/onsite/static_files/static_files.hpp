// The phone web app served from the web bundle folder: safe path resolution inside the folder,
// the app's fallback page and folder redirects, cache policy and content types, conditional and
// single-range requests; and the client configuration document the phone reads first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver/onsite/headers/headers.hpp"

namespace pellacrest::receiver {

struct StaticResponse {
  std::uint16_t status = 200;
  HeaderList headers;  // names in lower case
  std::string body;
};

struct StaticFile {
  std::filesystem::path path;
  std::string url;  // the URL path whose cache policy applies
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  std::uint16_t status = 200;
};

// The path is the router's normalised path; header names match without regard to ASCII case.
StaticResponse serve_static_file(const std::optional<std::filesystem::path>& folder, std::string_view method,
                                 std::string_view path, const HeaderList& headers);

nlohmann::ordered_json onsite_client_config(std::string_view host, bool secure, std::string_view id);

std::string static_cache_policy(std::string_view url);
std::string mime_for_extension(const std::filesystem::path& file);

// Strict "%XX" decoding whose result must be valid UTF-8 ("+" stays); none on failure.
std::optional<std::string> percent_decode_path(std::string_view path);
// The collected segments ("." and empty skipped, ".." drops one), or none for a NUL, a
// backslash or an unsafe segment.
std::optional<std::vector<std::string>> static_path_segments(std::string_view decoded);
bool is_safe_path_segment(std::string_view segment);
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& folder, std::string_view path);
bool path_within_root(const std::filesystem::path& root, const std::filesystem::path& path);
std::optional<StaticFile> static_file_lookup(const std::filesystem::path& folder, const std::filesystem::path& file,
                                             std::string url, std::uint16_t status);
bool path_has_no_extension(std::string_view url_path);
std::string read_file_range(const std::filesystem::path& path, std::uint64_t start, std::uint64_t length);

}  // namespace pellacrest::receiver
