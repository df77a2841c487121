// Renders sanitised hostile HTML in headless Chromium and checks that no script ran. The same
// page built from the unsanitised input must show the marker, so the harness itself is proven.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "email-parser/sanitize/sanitize_html.hpp"
#include "tests/support/peer.hpp"

// POSIX leaves the declaration of environ to the program. It stands outside the namespace so that
// it names the C library's variable, which is handed on to the browser process.
extern char** environ;

namespace pellacrest::email_parser {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
// Running the script leaves a trace in the page itself, an attribute on the root element that the
// dumped DOM then shows. The single quotes let it sit inside double-quoted HTML attributes.
constexpr const char* kMark = "document.documentElement.setAttribute('data-ran','yes')";

std::string run_dump_dom(const std::filesystem::path& page, const std::filesystem::path& profile) {
  std::vector<std::string> args = {kChromium, "--headless", "--disable-gpu", "--disable-quic",
                                   "--no-first-run", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync",
                                   "--user-data-dir=" + profile.string(),
                                   "--virtual-time-budget=3000", "--dump-dom",
                                   "file://" + page.string()};
  // Chromium refuses to start as root with its sandbox on. The flag goes in after the first entry
  // because argv[0] must remain the program path.
  if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  std::vector<char*> argv;
  // These pointers refer to the strings in args, so args must not change from here on.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  // Browser log output is discarded, which leaves just the DOM in the pipe.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kChromium, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its own write end, or read would never report end of file and the loop
  // below would not finish.
  close(pipe_fds[1]);
  std::string out;
  if (rc == 0) {
    // The pipe is drained before waiting for the child. In the other order, a DOM larger than the
    // pipe's buffer would block the browser on write while this process waits for it to exit.
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(pipe_fds[0]);
  return out;
}

TEST(ChromiumRender, SanitisedHostileHtmlRunsNoScript) {
  REQUIRE_PEER(access(kChromium, X_OK) == 0, "/usr/bin/chromium (package chromium)");
  const std::string mark = kMark;
  const std::vector<std::string> hostile = {
      "<script>" + mark + "</script>",
      "<img src=x onerror=\"" + mark + "\">",
      "<svg onload=\"" + mark + "\"></svg>",
      "<svg><script>" + mark + "</script></svg>",
      "<body onload=\"" + mark + "\">",
      "<iframe src=\"javascript:" + mark + "\"></iframe>",
      "<iframe srcdoc=\"<script>parent." + mark + "</script>\"></iframe>",
      "<object data=\"javascript:" + mark + "\"></object>",
      "<embed src=\"javascript:" + mark + "\">",
      "<details open ontoggle=\"" + mark + "\">x</details>",
      "<video><source onerror=\"" + mark + "\"></video>",
      "<input autofocus onfocus=\"" + mark + "\">",
      "<noscript><p title=\"</noscript><img src=x onerror=" + mark + ">\"></noscript>",
      "<math><mtext><table><mglyph><style><img src=x onerror=\"" + mark + "\">",
      "<form><button formaction=\"javascript:" + mark + "\">x</button></form>",
      "<meta http-equiv=\"refresh\" content=\"0;url=javascript:" + mark + "\">",
  };
  std::string raw_body, clean_body;
  for (const std::string& h : hostile) {
    raw_body += "<div>" + h + "</div>\n";
    clean_body += "<div>" + sanitize_html(h) + "</div>\n";
  }
  // The process id keeps test runs that overlap out of each other's files.
  auto dir = std::filesystem::temp_directory_path() /
             ("pellacrest-render-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& body) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the browser opens it.
    std::ofstream(dir / name) << "<!doctype html><html><head><meta charset=utf-8></head><body>"
                              << body << "</body></html>";
    return dir / name;
  };
  std::string raw_dom = run_dump_dom(write("raw.html", raw_body), dir / "profile-raw");
  std::string clean_dom = run_dump_dom(write("clean.html", clean_body), dir / "profile-clean");
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(raw_dom.empty()) << "chromium produced no DOM";
  // The search text cannot match the payload's own source, which spells the name and value as
  // separate quoted arguments; just the serialised attribute has this form.
  EXPECT_NE(raw_dom.find("data-ran=\"yes\""), std::string::npos) << "harness did not run scripts";
  // An empty dump contains no marker either, so without this check a failed start would pass as
  // success.
  ASSERT_FALSE(clean_dom.empty());
  EXPECT_EQ(clean_dom.find("data-ran=\"yes\""), std::string::npos) << clean_dom;
}

}  // namespace
}  // namespace pellacrest::email_parser
