// The "downloaded from the internet" mark on a received file. Windows keeps it in the
// ":Zone.Identifier" stream; on Linux it is the freedesktop origin attribute, set on the open
// file, best effort: without user xattrs nothing is written and no side file stands in.
#pragma once

#include <string_view>

namespace pellacrest::platform {

// The Windows stream's content, kept byte for byte (26 bytes, CR LF line ends).
inline constexpr std::string_view kZoneIdentifierText = "[ZoneTransfer]\r\nZoneId=3\r\n";

inline constexpr const char* kOriginUrlXattr = "user.xdg.origin.url";

// Creates or replaces the origin attribute on `fd`; false when the file system refuses
// (ENOTSUP, EPERM, ...). No referrer is written.
bool download_mark_set(int fd, std::string_view origin_url);

}  // namespace pellacrest::platform
