// The organisation cache file "receiver-org-cache.json" in the receiver's data folder: its
// check (run before every write and after every read), the reader that answers none for
// anything unusable, the indented writer, and the label lookup of one request link.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "receiver/store/secret_text.hpp"
#include "receiver/types/org_cache.hpp"

namespace pellacrest::receiver {

inline constexpr std::string_view org_cache_file_name = "receiver-org-cache.json";

// "invalid_org_cache" unless the cache, its card, its policy and its links keep their limits
// (lengths in Unicode scalar values).
std::expected<void, RxCode> org_cache_validate(const OrgCache& cache);

// None, without a word, for a missing or unreadable file, text that is not UTF-8 or JSON, a
// link with an explicit null, a value that does not read as the cache, or one the check refuses.
std::optional<OrgCache> receiver_org_cache_read(const std::filesystem::path& data_dir);

// "invalid_org_cache", "org_cache_serialize_failed" or the atomic writer's code.
std::expected<void, RxCode> receiver_org_cache_write(const std::filesystem::path& data_dir, const OrgCache& cache);

// The trimmed label of the first cached link with that slug, when it is not empty.
std::optional<std::string> org_cache_link_label(const std::filesystem::path& data_dir, std::string_view slug);

}  // namespace pellacrest::receiver
