/*
 * Follows a link from the desktop to the running program: which command line arguments count as
 * links, how a forwarded argument list becomes an event, and which desktop entry and mimeapps.list
 * text make the desktop start the program for a link. The first three tests compare results in
 * memory against tables. The last one registers a copy of the peer program in a temporary profile,
 * takes the instance lock itself and lets gio open a link, so the arguments travel through the
 * peer, the socket and the posted callback into the recorded calls.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/desktop/deep_link.hpp"
#include "platform/folders/folders.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "platform/tests/desktop_test_support.hpp"
#include "platform/tests/single_instance_test_support.hpp"
#include "platform/xdg/desktop_entry.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::platform::desktop {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempProfile;
namespace fs = std::filesystem;

const std::vector<std::string> kSchemes{"pellacrest"};

TEST(DeepLinkFacility, LinksAtStartAndForwardedLists) {
  // The scheme has to fill the text from its first character up to the colon: "pellacrestx" and
  // "1pellacrest" are one character too long, and a link further inside a path does not count.
  // Nothing need follow the colon.
  struct Case {
    std::string text;
    bool link;
  } cases[] = {
      {"pellacrest://pair?x=1", true},
      {"PELLACREST://pair", true},  // schemes are case-insensitive; the receiver's own prefix test is not
      {"pellacrest:", true},
      {"pellacrestx://a", false},
      {"https://pellacrest.app", false},
      {"--hidden", false},
      {"/home/p/pellacrest://x", false},
      {"1pellacrest://x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_link_of(c.text, kSchemes), c.link) << c.text;

  // Argument 0 is a link here on purpose, so scanning it by mistake would show up as a third
  // result. Of the other four, the two links remain in their order.
  std::vector<std::string> argv{"pellacrest://first", "--hidden", "pellacrest://pair?a", "https://x", "pellacrest://b"};
  DeepLinks links(kSchemes, argv);
  EXPECT_EQ(links.start_links(), (std::vector<std::string>{"pellacrest://pair?a", "pellacrest://b"}))
      << "argument 0 is the program path";

  AppConfig config;
  config.identifier = "com.example.dl";
  testing::RunningHeadless running(std::move(config));
  auto& app = *running.app;
  install_deep_links(app, std::make_shared<DeepLinks>(links));
  ASSERT_TRUE(deep_links(app));
  std::vector<Json> events;
  // Held for each append and for the final checks, so the listener may run on another thread.
  std::mutex mutex;
  app.listen(std::string(kDeepLinkNewUrlEvent), [&](const Json& payload) {
    std::lock_guard lock(mutex);
    events.push_back(payload);
  });
  struct Forward {
    std::vector<std::string> args;
    bool raised;
  } forwards[] = {
      {{"/p", "pellacrest://room?r=1"}, true},
      {{"/p", "pellacrest://a", "pellacrest://b"}, false},  // only a single link is one
      {{"/p", "--hidden"}, false},
      {{"/p"}, false},
      {{"pellacrest://only-a-program-path"}, false},
  };
  // One of the five lists returns true, which is why exactly one event is expected below. The
  // count is read without waiting, so the event has to be delivered by the time these calls
  // return.
  for (const auto& f : forwards) EXPECT_EQ(deep_links(app)->handle_forwarded(app, f.args), f.raised);
  std::lock_guard lock(mutex);
  ASSERT_EQ(events.size(), 1u);
  // The payload is an array even for a single link; a bare string would not match.
  EXPECT_EQ(events[0], Json::array({"pellacrest://room?r=1"}));
}

TEST(DesktopEntry, ExecArgumentsAndStringValues) {
  struct Case {
    std::string path;
    std::string exec;  // as written in the file
  } cases[] = {
      {"/usr/bin/pellacrest", R"("/usr/bin/pellacrest")"},
      {"/opt/my app/p", R"("/opt/my app/p")"},
      {R"(/o/a"b`c$d\e)", R"("/o/a\\"b\\`c\\$d\\\\e")"},
      {"/o/100%/p", R"(/usr/bin/env "/o/100%%/p")"},
      {"/o/new\nline", R"("/o/new\nline")"},
  };
  // Two layers of escaping apply, quoting for Exec first and then the escapes of a string value. A
  // quote in the path gets one backslash from the first layer, which the second doubles to two; a
  // backslash becomes two and then four. A percent sign is doubled, and that path becomes an
  // argument of /usr/bin/env.
  for (const auto& c : cases) {
    EXPECT_EQ(xdg::desktop_string_value(xdg::desktop_exec_program(c.path)), c.exec) << c.path;
  }
  // A space at the start is written as \s, while the one inside "/opt/my app/p" above stays a
  // plain space.
  EXPECT_EQ(xdg::desktop_string_value(" lead\tand\r"), "\\slead\\tand\\r");
  EXPECT_EQ(xdg::desktop_entry_text({{"Type", "Application"}, {"Name", "P"}}), "[Desktop Entry]\nType=Application\nName=P\n");
}

TEST(DeepLinkRegistration, DefaultsOnlyWhereNoProgramIsNamed) {
  const std::string id = "com.example.dl.desktop";
  const std::string ours = "x-scheme-handler/pellacrest=com.example.dl.desktop;";
  struct Case {
    const char* what;
    std::string before;
    // No value means the file must be left as it is, which is also the result when the entry is
    // already ours.
    std::optional<std::string> after;
  } cases[] = {
      {"no file", "", "[Default Applications]\n" + ours + "\n"},
      {"other groups and comments stay",
       "# mine\n[Added Associations]\ntext/plain=ed.desktop;\n",
       "# mine\n[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n" + ours + "\n"},
      {"into the existing group, after its header",
       "[Default Applications]\nx-scheme-handler/http=firefox.desktop;\n\n[Other]\nk=v\n",
       "[Default Applications]\n" + ours + "\nx-scheme-handler/http=firefox.desktop;\n\n[Other]\nk=v\n"},
      {"another program's default", "[Default Applications]\nx-scheme-handler/pellacrest=other.desktop;\n", std::nullopt},
      {"written differently", "[Default Applications]\n X-Scheme-Handler/Pellacrest = other.desktop\n", std::nullopt},
      {"already ours", "[Default Applications]\n" + ours + "\n", std::nullopt},
      {"an empty default is filled", "[Default Applications]\nx-scheme-handler/pellacrest=;\nz=1",
       "[Default Applications]\n" + ours + "\nz=1\n"},
      {"the key in another group does not count", "[Added Associations]\nx-scheme-handler/pellacrest=o.desktop;\n",
       "[Added Associations]\nx-scheme-handler/pellacrest=o.desktop;\n\n[Default Applications]\n" + ours + "\n"},
  };
  // A key counts as set despite different case or spaces around it, but not when its value is
  // empty or it stands in another group. A new entry goes right below the group header, an empty
  // one is replaced, and a last line without a newline ("z=1") gains one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mimeapps_with_defaults(c.before, id, kSchemes), c.after);
  }
}

bool have_gio() { return ::access("/usr/bin/gio", X_OK) == 0; }

// Joins both output streams, so a search finds the text whichever one gio wrote it to; the exit
// code is dropped.
std::string run_gio(const TempProfile& profile, std::vector<std::string> args) {
  auto run = platform::testing::run_child("/usr/bin/gio", std::move(args), profile.env("com.example.dl"));
  return run.out + run.err;
}

TEST(DeepLinkRegistration, GioOpensALinkIntoTheRunningCopy) {
  REQUIRE_PEER(have_gio(), "gio (Debian package libglib2.0-bin)");
  TempProfile profile;
  // A path with a space, a quote and a percent sign, to the second program.
  fs::path odd = profile.root / "odd dir \"q\" 100%";
  fs::create_directories(odd);
  fs::path exe = odd / "peer copy";
  // The registration names this copy, so the awkward path has to survive the quoting in the
  // desktop entry for gio to start it.
  fs::copy_file(platform::testing::peer_program(), exe);
  fs::permissions(exe, fs::perms::owner_all);
  std::string other_default = "[Default Applications]\nx-scheme-handler/mailto=mutt.desktop;\n# keep me\n";
  { std::ofstream(profile.config() / "mimeapps.list") << other_default; }

  SchemeRegistration reg{.identifier = "com.example.dl",
                         .name = "Pellacrest",
                         .executable = exe,
                         .schemes = kSchemes,
                         .data_home = profile.data(),
                         .config_home = profile.config()};
  ASSERT_EQ(register_link_schemes(reg), std::nullopt);
  auto entry = platform::testing::Child::slurp(profile.data() / "applications/com.example.dl.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/pellacrest;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("NoDisplay=true\n"), std::string::npos);
  // Our line lands directly under the header; the mailto default and the comment keep their text
  // and order.
  EXPECT_EQ(platform::testing::Child::slurp(profile.config() / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/pellacrest=com.example.dl.desktop;\n"
            "x-scheme-handler/mailto=mutt.desktop;\n# keep me\n");
  EXPECT_NE(run_gio(profile, {"mime", "x-scheme-handler/pellacrest"}).find("com.example.dl.desktop"), std::string::npos);

  // The test is the running copy; gio starts the program, which forwards to it.
  auto paths = single_instance::instance_paths("com.example.dl", profile.getenv());
  // The lock must be held before gio runs: a peer that found it free would become the first copy
  // itself and forward nothing.
  auto first = single_instance::start(paths);
  ASSERT_TRUE(first.guard) << first.warning.value_or("");
  platform::testing::MainThread main;
  platform::testing::Calls calls;
  first.guard->serve(main.poster(), calls.callback());
  auto opened = platform::testing::run_child("/usr/bin/gio", {"open", "pellacrest://room?r=7&k=%41"},
                                             profile.env("com.example.dl"));
  EXPECT_EQ(opened.code, 0) << opened.err;
  // The exit code above is gio's own and does not prove that the message arrived, hence this wait.
  ASSERT_TRUE(calls.wait_for(1, 10s));
  // The exact path as argument 0 shows the quoting was undone correctly, and %41 must arrive as
  // written, not decoded to "A".
  EXPECT_EQ(calls.seen[0].first, (std::vector<std::string>{exe.string(), "pellacrest://room?r=7&k=%41"}));

  // A second registration changes nothing; another program's default is never replaced.
  auto before = platform::testing::Child::slurp(profile.config() / "mimeapps.list");
  std::string taken = "[Default Applications]\nx-scheme-handler/pellacrest=other.desktop;\n";
  { std::ofstream(profile.config() / "mimeapps.list") << taken; }
  // Finding another program's default is no error: registration still succeeds and leaves that
  // line alone.
  ASSERT_EQ(register_link_schemes(reg), std::nullopt);
  EXPECT_EQ(platform::testing::Child::slurp(profile.config() / "mimeapps.list"), taken);
}

}  // namespace
}  // namespace pellacrest::platform::desktop
