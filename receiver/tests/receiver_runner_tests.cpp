// The engine's sink and leg runners: the owner check before anything, what a finished file
// leaves behind (received log, log line, notification, print job, UI event), the notification
// batch's one flush thread, leg events that arrive before the leg's number is known, quiesce.
#include <gtest/gtest.h>

#include "receiver/runners.hpp"
#include "receiver/store/received_log.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "core/clock.hpp"
#include "core/json_write.hpp"
#include "tests/support/threads.hpp"

namespace pellacrest::receiver::testing {
namespace {

// Reports success at once and keeps only the job's name. The mutex is public because the print
// worker fills the list while the test reads it.
class RecordingPrinter final : public PrintBackend {
 public:
  PrintOutcome print(const PrintJob& job, const PrintTarget&) override {
    std::lock_guard lock(mutex);
    jobs.push_back(job.name);
    return PrintOutcome::printed();
  }
  std::mutex mutex;
  std::vector<std::string> jobs;
};

// Holds its job until the quit cancels it.
class HeldPrinter final : public PrintBackend {
 public:
  PrintOutcome print(const PrintJob&, const PrintTarget&) override {
    std::unique_lock lock(mutex_);
    // The call is counted before the wait starts, so wait_call can see a print that has not
    // returned.
    ++calls_;
    changed_.notify_all();
    // Waiting releases the mutex, which lets cancel take it. The flag is never reset, so a print
    // that starts after a cancel returns immediately.
    changed_.wait(lock, [this] { return cancelled_; });
    return PrintOutcome::cancelled();
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  // Returns true at once when the print has already begun, and false after ten seconds without
  // one.
  bool wait_call() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return calls_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool cancelled_ = false;
};

class FakeHub final : public HubCore {
 public:
  std::expected<std::uint64_t, std::string> leg_open(std::shared_ptr<LegCallback> callback) override {
    // Events racing the open: they reach the callback before the leg's number is returned.
    callback->on_leg_event(LegEvent{LegEvent::Kind::frame, "one", 0, ""});
    callback->on_leg_event(LegEvent{LegEvent::Kind::frame, "two", 0, ""});
    callback->on_leg_event(LegEvent{LegEvent::Kind::close, "", 1000, "bye"});
    // Kept so that a test can send further events after the open has returned.
    last = std::move(callback);
    return 7;
  }
  std::expected<bool, std::string> leg_send_text(std::uint64_t leg, std::string text) override {
    // The text is recorded before the leg is compared, so a send to an unknown leg is listed
    // although it returns false.
    sent.push_back(text);
    return leg == 7;
  }
  std::expected<bool, std::string> leg_send_binary(std::uint64_t leg) override { return leg == 7; }
  std::expected<void, std::string> leg_close(std::uint64_t leg) override {
    closed.push_back(leg);
    return {};
  }
  void close_all_legs() override { ++close_all; }
  std::optional<std::string> session_room(std::string_view id) override {
    // Only "s1" has a room; for other ids the engine request answers null.
    return id == "s1" ? std::optional<std::string>("rm_room") : std::nullopt;
  }
  std::shared_ptr<LegCallback> last;
  std::vector<std::string> sent;
  std::vector<std::uint64_t> closed;
  int close_all = 0;
};

// Hands out the same hub on each call, so a test can inspect what the receiver did with it.
class FakeServer final : public OnsiteServer {
 public:
  std::shared_ptr<HubCore> hub_core() override { return hub; }
  void shutdown() override { ++shutdowns; }
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  int shutdowns = 0;
};

class RunnerTest : public ReceiverRig {
 protected:
  // Builds a manifest the sink accepts: indexes from 0, five bytes per file to fit the "hello"
  // that open_and_write sends, and a total that is their sum. Two files give a total of 10.
  SinkOpenRequest open_request(const std::vector<std::string>& names, std::string xfer = "xf_01HZY3K5M8Q2R7T9V0W4X6YBCD") {
    SinkOpenRequest r;
    r.v = 1;
    r.xfer = std::move(xfer);
    // The number rises with each request, so two transfers in one test get separate folders,
    // "Visitor 1" and "Visitor 2".
    r.dir = (save_dir() / "2026-03" / "Direct" / ("2026-03-07 14.05 Visitor " + std::to_string(++opened_))).string();
    for (std::uint64_t i = 0; i < names.size(); ++i) {
      r.files.push_back(ManifestFileDto{i, names[i], 5, std::nullopt});
      r.totalBytes += 5;
    }
    r.meta.session = "sess-1";
    return r;
  }
  // Writes each file whole at offset 0 but finishes none, leaving that to the test. It uses EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::uint64_t open_and_write(const SinkOpenRequest& r) {
    auto id = receiver_sink_open_run(*rx_, r, kEngineLabel);
    EXPECT_TRUE(id) << id.error();
    for (std::uint64_t i = 0; i < r.files.size(); ++i)
      EXPECT_TRUE(receiver_sink_write_run(*rx_, *id, i, 0, core::as_bytes("hello"), kEngineLabel));
    return *id;
  }
  void enable_printing() {
    // The lock is held until the function ends, so the copy, the change and the write form one
    // step.
    auto inner = rx_->inner.lock();
    DesktopConfig config = (*inner)->store.config;
    config.print.enabled = true;
    ASSERT_TRUE(receiver_config_write((*inner)->store, config));
  }
  int opened_ = 0;
};

TEST_F(RunnerTest, OtherCallersAreRefusedBeforeAnythingIsTouched) {
  auto rx = start();
  const std::string main = "main";
  // Counted after the start, so only calls caused by the refused requests would show as a
  // difference.
  const auto before = shell_->calls.size();
  EXPECT_EQ(receiver_sink_open_run(*rx, open_request({"a.txt"}), main).error(), "not_owner");
  // Sink 1 does not exist, yet the answer is "not_owner" and not "unknown sink id": the caller is
  // checked before the sink is looked up.
  EXPECT_EQ(receiver_sink_write_run(*rx, 1, 0, 0, core::as_bytes("x"), main).error(), "not_owner");
  EXPECT_EQ(receiver_sink_abort_run(*rx, 1, main).error(), "not_owner");
  EXPECT_EQ(receiver_sink_abort_file_run(*rx, 1, 0, main).error(), "not_owner");
  EXPECT_EQ(receiver_sink_attach_roots_run(*rx, 1, {}, main).error(), "not_owner");
  EXPECT_EQ(receiver_transfer_finished(*rx, 1, 0, main).error(), "not_owner");
  EXPECT_EQ(onsite_leg_open_run(*rx, main).error(), "not_owner");
  EXPECT_EQ(onsite_leg_send_run(*rx, 1, "x", main).error(), "not_owner");
  EXPECT_EQ(onsite_leg_close_run(*rx, 1, main).error(), "not_owner");
  // A trailing space is enough to be refused, so the label has to match exactly.
  EXPECT_EQ(receiver_engine_owner_check("receiver-engine "), std::unexpected(std::string("not_owner")));
  EXPECT_TRUE(fs::is_empty(save_dir()));
  EXPECT_TRUE(rx->sinks->sinks.lock_ignoring_poison()->empty());
  EXPECT_EQ(shell_->calls.size(), before);
  // The right caller passes the owner check and meets the next one: no onsite server has been set.
  EXPECT_EQ(onsite_leg_open_run(*rx, kEngineLabel).error(), "onsite_off");
}

TEST_F(RunnerTest, FinishedFilesAreLoggedRecordedNotifiedOnceAndPrintedUnlessDangerous) {
  auto rx = start();
  enable_printing();
  auto printer = std::make_shared<RecordingPrinter>();
  receiver_wire_callbacks(*rx, printer);
  receiver_log_flush(*rx, log_dir());
  // A longer quiet time than the real two seconds, so that a loaded machine finishing the two
  // files far apart still makes one notification of them.
  constexpr std::int64_t kQuietMs = 4000;
  // Set before the first file finishes, so that the batch is timed with this value from its start.
  rx->notify_batch.lock_ignoring_poison()->delay_ms = kQuietMs;

  const auto r = open_request({"notes.txt", "run.exe"});
  const std::uint64_t id = open_and_write(r);
  // Taken before the first file finishes, so the time measured below includes the whole quiet
  // time.
  const std::int64_t t0 = core::now_unix_ms();
  auto first = receiver_transfer_finished(*rx, id, 0, kEngineLabel);
  ASSERT_TRUE(first) << first.error();
  auto second = receiver_transfer_finished(*rx, id, 1, kEngineLabel);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(rx->notifier_started.load());
  EXPECT_EQ(second->risk.level, "danger");

  // Printing runs on a worker thread. Without this wait the list could be read before a job
  // reached the printer, and a wrongly queued run.exe could go unnoticed.
  ASSERT_TRUE(receiver_print_queue(*rx)->wait_idle(std::chrono::seconds(10)));
  {
    std::lock_guard lock(printer->mutex);
    EXPECT_EQ(printer->jobs, std::vector<std::string>{"notes.txt"});
  }
  // The dangerous file is recorded like the other one; it is only kept from the printer.
  EXPECT_EQ(received_log_records(save_dir(), 1, core::now_unix_ms()).size(), 2u);
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 3u);
  // The first saved file is the second line of the log, so one line must already have been written
  // before it.
  EXPECT_EQ(lines[1]["event"], "file.saved");
  EXPECT_EQ(lines[1]["bytes"], 5);
  auto saved = shell_->data_of("ui file.saved");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], first->record);

  // One notification for the transfer, the quiet time after the last file.
  ASSERT_TRUE(shell_->wait_for("notify", 1, std::chrono::seconds(10)));
  // The quiet time runs from the last file, so at least 4000 ms pass after t0. The 100 ms are
  // slack for the clock.
  EXPECT_GE(core::now_unix_ms() - t0, kQuietMs - 100);
  EXPECT_EQ(shell_->calls_matching("notify"),
            std::vector<std::string>{"notify Files received|2 files received, starting with notes.txt"});
  // The flag may fall a little after the notification is shown, so it is polled for up to 40 * 50
  // ms, two seconds.
  for (int i = 0; i < 40 && rx->notifier_started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(rx->notifier_started.load());  // the flush thread ended with the batch

  // A later file starts a new thread; "transfer.completed" shows it at once and the thread
  // does not show it again.
  const auto r2 = open_request({"late.txt"}, "xf_01HZY3K5M8Q2R7T9V0W4X6YBCE");
  const std::uint64_t id2 = open_and_write(r2);
  ASSERT_TRUE(receiver_transfer_finished(*rx, id2, 0, kEngineLabel));
  event("transfer.completed", {{"xfer", r2.xfer}});
  EXPECT_EQ(shell_->calls_matching("notify").back(), "notify File received|late.txt");
  // Sleeps 600 ms past the quiet time, so a second showing of the same file would have happened by
  // now. The two calls counted next are the earlier batch and this one.
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs + 600));
  EXPECT_EQ(shell_->calls_matching("notify").size(), 2u);
}

// The quit's end of the receiver's threads: a print under way and a note still waiting for its
// quiet time, and afterwards neither the print worker nor the notify thread is left.
TEST_F(RunnerTest, TheQuitJoinsThePrintWorkerAndTheNotifyThread) {
  auto rx = start();
  enable_printing();
  auto printer = std::make_shared<HeldPrinter>();
  receiver_wire_callbacks(*rx, printer);
  // A minute of quiet time makes sure the note is still waiting when the quit comes.
  rx->notify_batch.lock_ignoring_poison()->delay_ms = 60000;
  const auto r = open_request({"notes.txt"});
  const std::uint64_t id = open_and_write(r);
  ASSERT_TRUE(receiver_transfer_finished(*rx, id, 0, kEngineLabel));
  // The print has to be under way before the threads are counted and the quit begins, otherwise
  // the quit would not meet a busy printer.
  ASSERT_TRUE(printer->wait_call());
  EXPECT_EQ(pellacrest::testing::threads_named(kNotifyThreadName), 1);
  EXPECT_EQ(pellacrest::testing::threads_named(kPrintWorkerThreadName), 1);

  // HeldPrinter returns only after a cancel, so this call comes back only if the quit cancels the
  // job before joining the worker.
  receiver_threads_end(*rx);
  EXPECT_EQ(pellacrest::testing::threads_named(kNotifyThreadName), 0);
  EXPECT_EQ(pellacrest::testing::threads_named(kPrintWorkerThreadName), 0);
  // The waiting note is dropped by the quit, not shown early.
  EXPECT_TRUE(shell_->calls_matching("notify").empty());
}

TEST_F(RunnerTest, CancelledFilesAreNotRecordedOrPrinted) {
  auto rx = start();
  enable_printing();
  auto printer = std::make_shared<RecordingPrinter>();
  receiver_wire_callbacks(*rx, printer);
  const auto r = open_request({"a.txt", "b.txt"});
  const std::uint64_t id = open_and_write(r);
  // The file is cancelled after all its bytes were written, so only the cancel can keep it from
  // being saved.
  ASSERT_TRUE(receiver_sink_abort_file_run(*rx, id, 1, kEngineLabel));
  // Finishing a cancelled file is a success with the cancelled flag set, not an error.
  auto cancelled = receiver_transfer_finished(*rx, id, 1, kEngineLabel);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_TRUE(shell_->data_of("ui file.saved").empty());
  EXPECT_TRUE(shell_->calls_matching("ui state").empty());
  EXPECT_FALSE(rx->notifier_started.load());
  // Lets the queue run empty first, so that a job queued by mistake would be in the list.
  EXPECT_TRUE(receiver_print_queue(*rx)->wait_idle(std::chrono::seconds(5)));
  std::lock_guard lock(printer->mutex);
  EXPECT_TRUE(printer->jobs.empty());
}

TEST_F(RunnerTest, LegEventsBeforeTheOpenReturnsArriveAfterItInOrder) {
  auto rx = start();
  auto server = std::make_shared<FakeServer>();
  {
    // The guard lives only in this block, so the state is unlocked again before the leg is opened.
    auto inner = rx->inner.lock();
    (*inner)->onsite_server = server;
  }
  auto leg = onsite_leg_open_run(*rx, kEngineLabel);
  ASSERT_TRUE(leg);
  EXPECT_EQ(*leg, 7u);
  server->hub->last->on_leg_event(LegEvent{LegEvent::Kind::frame, "three", 0, ""});
  std::vector<std::string> pushed;
  for (const auto& p : shell_->data_of("push")) pushed.push_back(core::json_write_compact(p));
  // The first three events were raised before the hub returned 7, yet they carry that number. They
  // must have been held until it was known and then sent ahead of "three".
  EXPECT_EQ(pushed, (std::vector<std::string>{
                        R"({"type":"legFrame","leg":7,"text":"one"})",
                        R"({"type":"legFrame","leg":7,"text":"two"})",
                        R"({"type":"legClose","leg":7,"code":1000,"reason":"bye"})",
                        R"({"type":"legFrame","leg":7,"text":"three"})",
                    }));
  EXPECT_EQ(onsite_leg_send_run(*rx, 7, "hi", kEngineLabel), true);
  // The hub's false for an unknown leg comes through as a value, not as an error.
  EXPECT_EQ(onsite_leg_send_run(*rx, 8, "hi", kEngineLabel), false);
  EXPECT_EQ(onsite_leg_send_binary_run(*rx, 7, kEngineLabel), true);
  EXPECT_TRUE(onsite_leg_close_run(*rx, 7, kEngineLabel));
  EXPECT_EQ(server->hub->closed, std::vector<std::uint64_t>{7});
  EXPECT_EQ(request(Json{{"op", "onsiteSessionRoom"}, {"sessionId", "s1"}}), "rm_room");
  EXPECT_TRUE(request(Json{{"op", "onsiteSessionRoom"}, {"sessionId", "s2"}}).is_null());

  // A reset of the engine closes the legs it left open, with one call to the hub.
  receiver_engine_reset(*rx);
  EXPECT_EQ(server->hub->close_all, 1);

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto inner = rx->inner.lock();
    (*inner)->pairing_cancel = cancel;
  }
  // Quiescing shuts the server down, cancels a pairing under way and lets the machine sleep again.
  // It also removes the server from the state, so the same caller now gets "onsite_off".
  receiver_onsite_quiesce(*rx);
  EXPECT_EQ(server->shutdowns, 1);
  EXPECT_TRUE(cancel->load());
  EXPECT_EQ(shell_->calls_matching("awake").back(), "awake 0");
  EXPECT_EQ(onsite_leg_open_run(*rx, kEngineLabel).error(), "onsite_off");
}

}  // namespace
}  // namespace pellacrest::receiver::testing
