// The asset protocol's scope: granted folders, the save folder that each grant replaces, and
// symlinks that lead out of a granted folder.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/desktop/asset_scope.hpp"

namespace pellacrest::platform::desktop {
namespace {

namespace fs = std::filesystem;

struct Folders {
  fs::path root = fs::temp_directory_path() / ("pellacrest-scope-" + std::to_string(::getpid()));
  Folders() {
    for (const char* d : {"print", "a", "b", "outside", "ab"}) fs::create_directories(root / d);
    for (const char* f : {"print/job.pdf", "a/one.pdf", "b/two.pdf", "outside/secret.txt", "ab/x.pdf"}) {
      std::ofstream(root / f) << f;
    }
    fs::create_symlink(root / "outside/secret.txt", root / "a/link.txt");
    fs::create_directory_symlink(root / "outside", root / "a/dir-link");
  }
  ~Folders() { fs::remove_all(root); }
  // The request path a page's convertFileSrc gives for a file.
  std::string request(const fs::path& file) const {
    std::string url = asset_url_for(file);
    return url.substr(std::string("pellacrest-asset://localhost").size());
  }
};

TEST(DesktopAssetScope, GrantedFoldersOnlyAndTheSaveFolderMoves) {
  Folders f;
  AssetScope scope;
  EXPECT_FALSE(scope.resolve(f.request(f.root / "print/job.pdf"))) << "nothing granted yet";
  ASSERT_TRUE(scope.set_print_folder(f.root / "print"));
  ASSERT_TRUE(scope.set_save_folder(f.root / "a"));
  EXPECT_EQ(scope.resolve(f.request(f.root / "print/job.pdf")), fs::canonical(f.root / "print/job.pdf"));
  EXPECT_TRUE(scope.resolve(f.request(f.root / "a/one.pdf")));
  EXPECT_FALSE(scope.resolve(f.request(f.root / "b/two.pdf")));
  EXPECT_FALSE(scope.resolve(f.request(f.root / "ab/x.pdf"))) << "a sibling sharing the prefix";

  // A -> B -> A: A's file loads again, B's does not.
  ASSERT_TRUE(scope.set_save_folder(f.root / "b"));
  EXPECT_FALSE(scope.resolve(f.request(f.root / "a/one.pdf")));
  EXPECT_TRUE(scope.resolve(f.request(f.root / "b/two.pdf")));
  ASSERT_TRUE(scope.set_save_folder(f.root / "a"));
  EXPECT_TRUE(scope.resolve(f.request(f.root / "a/one.pdf")));
  EXPECT_FALSE(scope.resolve(f.request(f.root / "b/two.pdf")));
  EXPECT_TRUE(scope.resolve(f.request(f.root / "print/job.pdf")));

  // A folder that cannot be made canonical leaves the grant as it was.
  EXPECT_FALSE(scope.set_save_folder(f.root / "missing"));
  EXPECT_TRUE(scope.resolve(f.request(f.root / "a/one.pdf")));
}

TEST(DesktopAssetScope, EscapesAreRefused) {
  Folders f;
  AssetScope scope;
  ASSERT_TRUE(scope.set_save_folder(f.root / "a"));
  const std::vector<std::string> refused = {
      f.request(f.root / "a/link.txt"),                 // a symlink out
      f.request(f.root / "a/dir-link/secret.txt"),      // through a linked folder
      f.request(f.root / "a/../outside/secret.txt"),    // dot segments
      f.request(f.root / "a"),                          // the folder itself
      f.request(f.root / "a/none.pdf"),                 // missing
      "/" + (f.root / "a/one.pdf").string().substr(1),  // not percent-encoded: not absolute
      "/%2Fetc%2Fpasswd",
      "/%2F" + std::string("a%00b"),
      "",
  };
  for (const auto& r : refused) EXPECT_FALSE(scope.resolve(r)) << r;
  EXPECT_EQ(asset_url_for("/tmp/a b/ü.pdf"), "pellacrest-asset://localhost/%2Ftmp%2Fa%20b%2F%C3%BC.pdf");
}

}  // namespace
}  // namespace pellacrest::platform::desktop
