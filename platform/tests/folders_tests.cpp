/*
 * Checks which folders are derived from the environment and which are left empty when it gives no
 * usable path. The table test passes in a getter over a map, so the process's real variables play
 * no part. The downloads test instead starts this binary again with a temporary profile and hands
 * the expected path to a disabled test through a variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/folders/folders.hpp"
#include "platform/tests/single_instance_test_support.hpp"

namespace pellacrest::platform::folders {
namespace {

namespace fs = std::filesystem;

// The getter returns pointers into the map's strings. Copies of the getter share one map, so these
// pointers stay valid as long as one copy lives.
Getenv env_of(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

TEST(SystemFolders, DataFolderFromTheXdgVariablesOnly) {
  // A relative path counts as unset: rel/data falls back to /h/.local/share, while a HOME of "h"
  // or "" gives no folder at all.
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<fs::path> data;
    std::optional<fs::path> config;
  } cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, "/x/data/com.example.f", "/h/.config"},
      {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}}, "/h/.local/share/com.example.f", "/c"},
      {{{"HOME", "/h"}}, "/h/.local/share/com.example.f", "/h/.config"},
      {{{"XDG_DATA_HOME", "/x/data"}}, "/x/data/com.example.f", std::nullopt},
      {{{"HOME", ""}}, std::nullopt, std::nullopt},
      {{{"HOME", "h"}}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vars.size());
    SystemFolders folders("com.example.f", env_of(c.vars));
    EXPECT_EQ(folders.data_folder(), c.data);
    // The log folder follows the data folder: /x/data/com.example.f gives
    // /x/data/com.example.f/logs, and no data folder means no log folder.
    EXPECT_EQ(folders.log_folder(), c.data ? std::optional(*c.data / "logs") : std::nullopt);
    EXPECT_EQ(xdg_config_home(env_of(c.vars)), c.config);
  }
  SystemFolders folders("com.example.f", env_of({}));
  EXPECT_EQ(folders.home_folder(), std::nullopt);
  EXPECT_EQ(folders.resource_folder(), fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(path_scope_forms("/a/b"), std::vector<fs::path>{"/a/b"});
}

// Run in a child with its own XDG_CONFIG_HOME: GLib reads the user directories once a process.
TEST(DISABLED_SystemFoldersChild, Downloads) {
  SystemFolders folders("com.example.f");
  const char* expect = std::getenv("PELLACREST_EXPECT_DOWNLOADS");
  ASSERT_NE(expect, nullptr);
  EXPECT_EQ(folders.downloads_folder(), fs::path(expect));
}

TEST(SystemFolders, DownloadsFromTheUserDirectoriesElseHome) {
  testing::TempProfile profile;
  fs::path dl = profile.home() / "Telechargements";
  {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // child reads it.
    std::ofstream(profile.config() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
  }
  fs::path self = fs::read_symlink("/proc/self/exe");
  std::vector<std::string> args{"--gtest_filter=DISABLED_SystemFoldersChild.Downloads", "--gtest_also_run_disabled_tests"};
  auto env = profile.env("unused");
  env.push_back("PELLACREST_EXPECT_DOWNLOADS=" + dl.string());
  auto named = testing::run_child(self, args, env);
  EXPECT_EQ(named.code, 0) << named.out;
  // A filter that matches nothing also exits with 0, so the output must show that one test ran.
  EXPECT_NE(named.out.find("[  PASSED  ] 1 test"), std::string::npos) << named.out;

  fs::remove(profile.config() / "user-dirs.dirs");
  // The expected path was pushed last, so back() replaces just that variable and leaves the
  // profile unchanged.
  env.back() = "PELLACREST_EXPECT_DOWNLOADS=" + profile.home().string();
  auto fallback = testing::run_child(self, args, env);
  EXPECT_EQ(fallback.code, 0) << fallback.out;
  EXPECT_NE(fallback.out.find("[  PASSED  ] 1 test"), std::string::npos) << fallback.out;
}

}  // namespace
}  // namespace pellacrest::platform::folders
