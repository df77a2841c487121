// The framework's restart: the loop ends and the request is counted, and the exec starts this
// same program file anew with the arguments it is given.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop/headless_backend.hpp"

namespace pellacrest::platform::desktop {
namespace {

TEST(DesktopRestart, EndsTheLoopAndCountsTheRequest) {
  AppConfig config;
  config.identifier = "com.example.test";
  HeadlessApp app(std::move(config));
  int code = -1;
  // The loop's thread writes code and the test reads it only after loop.join(), so the two
  // accesses cannot overlap.
  std::thread loop([&] { code = app.run(nullptr); });
  while (app.on_main_thread()) std::this_thread::yield();
  EXPECT_EQ(app.restart_requests(), 0u);
  // The request comes from a third thread, neither the loop's nor the test's own, and join returns
  // once restart has.
  std::thread([&] { app.restart(); }).join();
  loop.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(app.restart_requests(), 1u);
}

TEST(DesktopRestart, ExecRunsThisProgramAgainWithTheGivenArguments) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Listing instead of running matters: the filter matches this test too, so a real run would fork
  // and exec itself without end.
  const std::vector<std::string> args = {"restarted", "--gtest_list_tests", "--gtest_filter=DesktopRestart.*"};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    (void)restart_exec(args);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string listed;
  char buf[512];
  // Reading to end of file comes before waitpid, because a child blocked on a full pipe would
  // never exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) listed.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // A restart_exec that returns leads to _exit(127), so 0 also shows that the exec took place.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(listed.find("DesktopRestart."), std::string::npos) << listed;
  EXPECT_NE(listed.find("ExecRunsThisProgramAgainWithTheGivenArguments"), std::string::npos) << listed;
}

}  // namespace
}  // namespace pellacrest::platform::desktop
