/*
 * Stores the URL's bytes, without a terminating NUL, as an attribute of the open file.
 */
#include "platform/download_mark/download_mark.hpp"

#include <sys/xattr.h>

namespace pellacrest::platform {

bool download_mark_set(int fd, std::string_view origin_url) {
  return ::fsetxattr(fd, kOriginUrlXattr, origin_url.data(), origin_url.size(), 0) == 0;
}

}  // namespace pellacrest::platform
