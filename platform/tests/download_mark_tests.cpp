// The origin attribute on an open file, created and replaced, and the Windows stream text.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/download_mark/download_mark.hpp"

namespace pellacrest::platform {
namespace {

namespace fs = std::filesystem;

std::string read_mark(const fs::path& file) {
  char buf[256];
  const ssize_t n = ::getxattr(file.c_str(), kOriginUrlXattr, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
}

TEST(DownloadMark, SetsAndReplacesTheOriginOnTheOpenFile) {
  std::string pattern = (fs::temp_directory_path() / "pellacrest-mark-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path file = fs::path(pattern) / "photo.jpg";
  const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);

  ASSERT_TRUE(download_mark_set(fd, "https://one.example"));
  EXPECT_EQ(read_mark(file), "https://one.example");
  ASSERT_TRUE(download_mark_set(fd, "https://two.example"));
  EXPECT_EQ(read_mark(file), "https://two.example");
  ::close(fd);

  // A descriptor that is not open fails without throwing or writing elsewhere.
  EXPECT_FALSE(download_mark_set(-1, "https://one.example"));
  EXPECT_FALSE(fs::exists(file.string() + ":Zone.Identifier"));
  fs::remove_all(pattern);
}

TEST(DownloadMark, WindowsStreamTextIsFixed) {
  EXPECT_EQ(kZoneIdentifierText.size(), 26u);
  EXPECT_EQ(kZoneIdentifierText, std::string_view("[ZoneTransfer]\r\nZoneId=3\r\n"));
}

}  // namespace
}  // namespace pellacrest::platform
