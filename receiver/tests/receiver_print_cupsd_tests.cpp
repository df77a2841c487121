// lp, lpr and the printer list against a private CUPS scheduler (tests/peers/cupsd.sh).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/blocking_stop.hpp"
#include "receiver/print/command_backend.hpp"
#include "receiver/print/printers.hpp"
#include "receiver/tests/cupsd_peer.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CupsdPeer;

constexpr const char* kCupsdMissing = "CUPS scheduler /usr/sbin/cupsd and lpadmin (packages cups-daemon, cups-server-common, cups-client)";

// Temporary HOME and XDG_RUNTIME_DIR, restored afterwards.
class PrivateHome {
 public:
  PrivateHome() {
    std::string tmpl = (fs::temp_directory_path() / "pellacrest-home-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, which is why it gets the string's own
    // buffer and not a constant.
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
    save("HOME", dir_ / "home");
    save("XDG_RUNTIME_DIR", runtime());
  }
  ~PrivateHome() {
    // An empty saved value means that the variable did not exist, so it is removed instead of
    // being set to an empty text.
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    // The error code form does not throw on a failed removal; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path runtime() const { return dir_ / "run"; }
  const fs::path& dir() const { return dir_; }

 private:
  // The old value must be copied before setenv, because the pointer from getenv may no longer be
  // valid afterwards.
  void save(const std::string& name, const fs::path& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ReceiverPrintCupsd : public ::testing::Test {
 protected:
  // One scheduler serves all tests of this fixture, while each test gets its own PrivateHome. A
  // failed start is only remembered here and reported by SetUp.
  static void SetUpTestSuite() {
    if (CupsdPeer::installed()) started_ = peer_.start();
  }
  static void TearDownTestSuite() { peer_.remove(); }
  void SetUp() override {
    REQUIRE_PEER(CupsdPeer::installed(), kCupsdMissing);
    ASSERT_TRUE(started_) << "tests/peers/cupsd.sh failed to start cupsd";
    peer_.use();
    // Jobs of earlier tests stay on the shared scheduler, so each test counts from the number it
    // finds at the start.
    before_ = peer_.jobs().size();
    std::ofstream(home_.dir() / "photo.png", std::ios::binary) << png_;
    std::ofstream(home_.dir() / "odd.png", std::ios::binary) << "not a known picture";
  }
  // The jobs that arrived during this test.
  std::vector<testing::CupsJob> new_jobs(std::size_t n) {
    auto all = peer_.wait_jobs(before_ + n);
    // The wait may end with fewer jobs than hoped for. Taking the smaller number keeps the start
    // iterator inside the list, and the caller then sees too few jobs.
    return std::vector<testing::CupsJob>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before_, all.size())), all.end());
  }
  PrintOutcome print(PrintCommandForm form, const PrintJob& job, std::string printer = "Front") {
    CommandPrintBackend backend(form, home_.dir() / "data");
    return backend.print(job, PrintTarget{.printer = std::move(printer), .silent = true});
  }

  static inline CupsdPeer peer_;
  static inline bool started_ = false;
  PrivateHome home_;
  std::size_t before_ = 0;
  // The length 16 is needed because the literal holds zero bytes; without it the text would end
  // after the eight signature bytes. With the filler the picture has 80 bytes.
  std::string png_ = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + std::string(64, '\x7F');
};

TEST_F(ReceiverPrintCupsd, BothCommandFormsReachTheScheduler) {
  for (PrintCommandForm form : {PrintCommandForm::lp, PrintCommandForm::lpr}) {
    SCOPED_TRACE(form == PrintCommandForm::lp ? "lp" : "lpr");
    // The count is taken again for each form, or the second round would also pick up the three
    // jobs of the first.
    before_ = peer_.jobs().size();
    ASSERT_EQ(print(form, PrintJob{.name = "test", .text = "ab", .kind = PrintKind::ticket}), PrintOutcome::printed());
    ASSERT_EQ(print(form, PrintJob{.name = "photo.png", .file = home_.dir() / "photo.png", .kind = PrintKind::image}),
              PrintOutcome::printed());
    ASSERT_EQ(print(form, PrintJob{.name = "odd.png", .file = home_.dir() / "odd.png", .kind = PrintKind::image}, "Back"),
              PrintOutcome::printed());
    auto jobs = new_jobs(3);
    ASSERT_EQ(jobs.size(), 3u);
    // Jobs are expected in the order they were sent: the ticket, the photo, then the odd file that
    // went to the other queue.
    EXPECT_EQ(jobs[0].format, "text/plain");
    EXPECT_EQ(peer_.document(jobs[0].id), "ab");
    EXPECT_EQ(jobs[1].format, "image/png");
    // The document arrives byte for byte, zero bytes included.
    EXPECT_EQ(peer_.document(jobs[1].id), png_);
    EXPECT_EQ(jobs[2].format, "image/bmp");

    fs::path folder = home_.runtime() / "pellacrest-print";
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link in the folder's place would not pass for
    // a folder with the right mode.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(folder));  // the ticket's file went with its job
  }
}

TEST_F(ReceiverPrintCupsd, MissingQueueIsAnExitCode) {
  for (PrintCommandForm form : {PrintCommandForm::lp, PrintCommandForm::lpr}) {
    auto outcome = print(form, PrintJob{.name = "test", .text = "ab", .kind = PrintKind::ticket}, "Nope");
    EXPECT_EQ(outcome.kind, PrintOutcome::Kind::failed);
    // Only the form of the code is checked for both commands; the exact number is fixed for lp
    // alone.
    EXPECT_TRUE(outcome.code.starts_with("exit_")) << outcome.code;
    if (form == PrintCommandForm::lp) {
      EXPECT_EQ(outcome.code, "exit_1");
    }
  }
  // A refused job must leave nothing behind on the scheduler either.
  EXPECT_EQ(peer_.jobs().size(), before_);
}

TEST(ReceiverPrintPrinters, SchedulerQueuesThenNothingOnceItStops) {
  REQUIRE_PEER(CupsdPeer::installed(), kCupsdMissing);
  PrivateHome home;
  // This test stops its scheduler, so it starts its own and leaves the shared one of the fixture
  // alone.
  CupsdPeer peer;
  ASSERT_TRUE(peer.start());
  auto printers = list_printers();
  // Sorting by name keeps the comparison independent of the order in which the queues are listed.
  std::sort(printers.begin(), printers.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(printers, (std::vector<PrinterInfo>{{"Back", "Back", false}, {"Front", "Front", true}}));
  EXPECT_EQ(printer_list_to_json(printers).dump(),
            R"([{"name":"Back","displayName":"Back","isDefault":false},{"name":"Front","displayName":"Front","isDefault":true}])");
  peer.stop();
  auto start = std::chrono::steady_clock::now();
  // With no scheduler to ask, the result is an empty list and not an error, and it has to come
  // within the time checked below.
  EXPECT_TRUE(list_printers().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  peer.remove();
}

// A scheduler that accepts and never answers holds the list only until the program stops (the
// runtime's stop flag, seen by its blocking jobs).
TEST(ReceiverPrintPrinters, ASilentSchedulerIsLeftAtTheStop) {
  testing::SilentScheduler silent;
  ASSERT_TRUE(silent.listening());
  std::atomic<bool> stop{false};
  // The flag is set from a second thread because list_printers blocks this one.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<PrinterInfo> printers;
  {
    // The scope ties the flag to the blocking call on this thread and ends with the block, before
    // the local flag goes away.
    core::BlockingStopScope scope(&stop);
    printers = list_printers();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The thread uses the local flag and must be joined before it is destroyed, or the program would
  // be terminated.
  stopper.join();
  EXPECT_TRUE(printers.empty());
  EXPECT_GE(took, 300ms) << "it waited for an answer until the stop";
  // The stop comes after 300 ms, so the call has about one second to notice it and return.
  EXPECT_LT(took, 1300ms);
}

}  // namespace
}  // namespace pellacrest::receiver
