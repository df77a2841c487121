// The print queue and its worker, settings merging, the temporary text file and its wrapping.
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/print/print_queue.hpp"
#include "receiver/print/print_text.hpp"
#include "core/unicode.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/threads.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = ::pellacrest::test::TempDir;

// Records every hook call as one line.
struct Recorder {
  // Held by the hooks, which the queue's worker calls from its own thread while the test thread
  // reads events or changes config.
  std::mutex mutex;
  std::vector<std::string> events;
  // A complete silent setup, so a job prints without a dialog on Front until a test changes a
  // field.
  PrintConfig config{.enabled = true, .silent = true, .printer = "Front"};
  // Empty means no save folder, the state in which preparing a file is refused.
  std::optional<fs::path> folder;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(line));
  }
  // Leaves out the state lines, because the waiting counts depend on how fast the worker takes
  // jobs while the test is still submitting. What remains has a fixed order and can be compared
  // whole. It returns a copy, so the caller needs no lock.
  std::vector<std::string> ends() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (!e.starts_with("state")) out.push_back(e);
    return out;
  }
  // The lambdas capture this recorder by pointer, so it has to outlive the queue. The tests
  // declare it before the queue, and locals are destroyed in reverse order.
  PrintHooks hooks() {
    // Turns a test print of a ticket into "test ticket" and a real PDF job into "pdf", so one
    // string tells both who asked and what kind it was.
    auto tag = [](bool test, PrintKind kind) { return std::string(test ? "test " : "") + std::string(print_kind_name(kind)); };
    return PrintHooks{
        .save_folder = [this] { return folder; },
        .settings = [this]() -> std::optional<PrintConfig> {
          // The same lock a test takes when it switches settings between jobs, so a config is
          // never copied half changed.
          std::lock_guard lock(mutex);
          return config;
        },
        .queue_state_changed = [this](std::size_t waiting, bool running) {
          add("state " + std::to_string(waiting) + (running ? " running" : " idle"));
        },
        .started = [this, tag](bool test, PrintKind kind) { add("started " + tag(test, kind)); },
        .done = [this, tag](bool test, PrintKind kind) { add("done " + tag(test, kind)); },
        .failed = [this, tag](bool test, PrintKind kind, std::string_view code) {
          add("failed " + tag(test, kind) + " " + std::string(code));
        },
        .cancelled = [this, tag](bool test, PrintKind kind) { add("cancelled " + tag(test, kind)); },
    };
  }
};

// Blocks each job until released; records the job names, targets and thread of each call.
class GateBackend : public PrintBackend {
 public:
  // Runs on the worker thread. The call is recorded before the wait, so a test can see that a job
  // has reached the backend while it is still held there. The job's name then picks the outcome,
  // which lets one backend cover printing, cancelling, failing and throwing.
  PrintOutcome print(const PrintJob& job, const PrintTarget& target) override {
    std::unique_lock lock(mutex_);
    std::array<char, 32> name{};
    // Linux keeps at most 15 characters of a thread name plus the terminating zero, so 32 bytes
    // hold whatever comes back.
    pthread_getname_np(pthread_self(), name.data(), name.size());
    calls_.push_back(job.name + (target.silent ? " silent " : " dialog ") + target.printer.value_or("-"));
    threads_.push_back(name.data());
    // The kernel's thread id is used because a pthread_t may be given again to the next thread as
    // soon as the old one is joined, which would make two workers look like one.
    tids_.push_back(static_cast<long>(::syscall(SYS_gettid)));
    entered_.notify_all();
    // Waiting gives up the mutex, so wait_calls, calls and open can run while the job hangs here.
    released_.wait(lock, [&] { return open_ || releases_ > 0; });
    if (releases_ > 0) --releases_;
    // The exception leaves through the lock's destructor, so the backend stays usable for the next
    // job.
    if (job.name == "throw") throw std::runtime_error("backend broke");
    if (job.name == "cancel") return PrintOutcome::cancelled();
    if (job.name == "fail") return PrintOutcome::failed("printer_unavailable");
    return PrintOutcome::printed();
  }
  // The gate never closes again. Called before the first job, it turns the backend into one that
  // answers at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  // Lets a held job return when the queue gives up on it; without this a join on the worker would
  // wait for ever.
  void cancel() override { open(); }
  // Returns once n jobs in total have entered print, finished ones included. After ten seconds it
  // gives false, so a stuck worker fails the test and does not hang it.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return entered_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }
  // Copies under the lock, since the worker may be appending at the same moment.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::vector<long> tids() {
    std::lock_guard lock(mutex_);
    return tids_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_, released_;
  bool open_ = false;
  int releases_ = 0;
  std::vector<std::string> calls_, threads_;
  std::vector<long> tids_;
};

// Success maps to an empty string, so a call that wrongly succeeds shows up as a plain mismatch
// against the expected code, and error() is never called on a result that holds a value.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

// A job that carries text and no file is what the queue reports as a test print, hence "test
// ticket" in the expected events.
PrintJob test_job(std::string name = "test") {
  return PrintJob{.name = std::move(name), .file = std::nullopt, .text = "hello", .kind = PrintKind::ticket};
}

// Holds the first job inside the backend so the 50 waiting places can be filled exactly. The 51st
// waiting job is refused and reported through the failed hook, without a started event, since it
// never got a turn.
TEST(ReceiverPrintQueue, FiftyWaitBesidesTheOneBeingPrinted) {
  Recorder rec;
  auto backend = std::make_shared<GateBackend>();
  auto queue = PrintQueue::create(rec.hooks(), backend);
  ASSERT_TRUE(queue->print_queue_submit(test_job("first")));
  ASSERT_TRUE(backend->wait_calls(1));  // printing, so it no longer counts
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(queue->print_queue_submit(test_job("w" + std::to_string(i))));
  // Has a file, so its refusal is tagged "pdf" without the "test " prefix and stands apart from
  // the test jobs around it.
  PrintJob extra{.name = "extra.pdf", .file = fs::path("/save/extra.pdf"), .text = std::nullopt, .kind = PrintKind::pdf};
  EXPECT_FALSE(queue->print_queue_submit(extra));
  EXPECT_TRUE(queue->print_queue_busy());
  EXPECT_EQ(rec.ends(), (std::vector<std::string>{"started test ticket", "failed pdf queue_full"}));

  backend->open();
  ASSERT_TRUE(queue->wait_idle(20s));
  EXPECT_FALSE(queue->print_queue_busy());
  auto calls = backend->calls();
  // The first job plus w0 to w49 makes 51; the refused extra.pdf is not among them. The checks on
  // front, second and back show that jobs run in the order they were submitted.
  ASSERT_EQ(calls.size(), 51u);
  EXPECT_EQ(calls.front(), "first silent Front");
  EXPECT_EQ(calls[1], "w0 silent Front");
  EXPECT_EQ(calls.back(), "w49 silent Front");
  // The name is cut to the 15 characters Linux keeps, which is why its last letter seems to be
  // missing.
  for (const auto& name : backend->threads()) EXPECT_EQ(name, "pellacrest-prin");
  // Events are read directly here and not through ends(), so the lock is taken by hand. The idle
  // state has to be reported before wait_idle returns, or this last line could still be a running
  // one.
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.events.back(), "state 0 idle");
}

TEST(ReceiverPrintQueue, WorkerEndsWhenEmptyAndANewOneStarts) {
  Recorder rec;
  auto backend = std::make_shared<GateBackend>();
  // Opened ahead of the first job, so each one returns immediately and the worker runs out of work
  // between the two submits.
  backend->open();
  auto queue = PrintQueue::create(rec.hooks(), backend);
  ASSERT_TRUE(queue->print_queue_submit(test_job("one")));
  ASSERT_TRUE(queue->wait_idle(10s));
  EXPECT_FALSE(queue->print_queue_busy());
  ASSERT_TRUE(queue->print_queue_submit(test_job("two")));
  ASSERT_TRUE(queue->wait_idle(10s));
  auto tids = backend->tids();
  ASSERT_EQ(tids.size(), 2u);
  // Two different ids show that the second job got a fresh thread. The kernel hands out ids in
  // rising order and reuses one only after wrapping round, so equal ids here would mean the same
  // worker.
  EXPECT_NE(tids[0], tids[1]);
  // Printing must not happen on the thread that submits, which would block the caller.
  EXPECT_NE(tids[0], static_cast<long>(::syscall(SYS_gettid)));
  EXPECT_EQ(backend->threads(), (std::vector<std::string>{"pellacrest-prin", "pellacrest-prin"}));
}

// The quit's stop, or the last reference going, lets the running job end, drops the waiting
// one and joins the worker; nothing is queued after a stop.
TEST(ReceiverPrintQueue, StopAndTheLastReferenceJoinTheWorker) {
  for (bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stop" : "last reference");
    Recorder rec;
    // The test keeps its own reference, so the recorded calls can still be read after the queue is
    // gone.
    auto backend = std::make_shared<GateBackend>();
    auto queue = PrintQueue::create(rec.hooks(), backend);
    ASSERT_TRUE(queue->print_queue_submit(test_job("running")));
    // Makes sure the first job is inside print before the second is submitted, so exactly one is
    // running and one is waiting when the queue ends.
    ASSERT_TRUE(backend->wait_calls(1));
    ASSERT_TRUE(queue->print_queue_submit(test_job("waiting")));
    EXPECT_EQ(pellacrest::testing::threads_named(kPrintWorkerThreadName), 1);
    if (by_stop) {
      queue->stop();
      EXPECT_FALSE(queue->print_queue_submit(test_job("late")));
    } else {
      // Nothing here calls open(), so the reset can return only if the queue itself calls the
      // backend's cancel before joining. The same holds for stop().
      queue.reset();
    }
    // Checked straight after the call with no waiting, so the join must have happened inside
    // stop() or the destructor.
    EXPECT_EQ(pellacrest::testing::threads_named(kPrintWorkerThreadName), 0);
    // One call means the waiting job was dropped and never handed to the backend.
    EXPECT_EQ(backend->calls().size(), 1u);
  }
}

TEST(ReceiverPrintQueue, OutcomesReachTheirHooksAndAThrowIsPanic) {
  Recorder rec;
  // With no printer the silent wish cannot be met, so the target falls back to the dialog, as the
  // last check shows with "ok dialog -".
  rec.config = PrintConfig{.enabled = true, .silent = true, .printer = std::nullopt};  // silent needs a printer
  auto backend = std::make_shared<GateBackend>();
  backend->open();
  auto queue = PrintQueue::create(rec.hooks(), backend);
  // The throwing job comes first on purpose: the three after it show that the worker survives an
  // exception from the backend.
  for (const char* name : {"throw", "cancel", "fail", "ok"}) queue->print_queue_submit(test_job(name));
  ASSERT_TRUE(queue->wait_idle(10s));
  EXPECT_EQ(rec.ends(), (std::vector<std::string>{
                            "started test ticket", "failed test ticket panic",
                            "started test ticket", "cancelled test ticket",
                            "started test ticket", "failed test ticket printer_unavailable",
                            "started test ticket", "done test ticket"}));
  EXPECT_EQ(backend->calls().back(), "ok dialog -");
}

TEST(ReceiverPrintQueue, ThrowingHooksAndUnreadableSettings) {
  auto backend = std::make_shared<GateBackend>();
  backend->open();
  // Counted on the worker thread and read on the test thread, hence atomic.
  std::atomic<int> done{0};
  PrintHooks hooks{
      .save_folder = [] () -> std::optional<fs::path> { throw std::runtime_error("x"); },
      .settings = []() -> std::optional<PrintConfig> { return std::nullopt; },
      .queue_state_changed = [](std::size_t, bool) { throw std::runtime_error("state hook"); },
      .started = [](bool, PrintKind) { throw std::runtime_error("started hook"); },
      .done = [&](bool, PrintKind) {
        // Counts before throwing, so the number shows the hook was reached even though it never
        // returns normally.
        ++done;
        throw std::runtime_error("done hook");
      },
  };
  // Exceptions from hooks must stay inside the queue. One escaping on the worker thread would end
  // the whole process through std::terminate.
  auto queue = PrintQueue::create(std::move(hooks), backend);
  queue->print_queue_submit(test_job("a"));
  queue->print_queue_submit(test_job("b"));
  ASSERT_TRUE(queue->wait_idle(10s));
  EXPECT_EQ(done, 2);  // a test print runs with printing disabled, dialog target
  EXPECT_EQ(backend->calls(), (std::vector<std::string>{"a dialog -", "b dialog -"}));
  // With no readable settings and a folder hook that throws, preparing a file answers false and
  // lets no exception out to the caller.
  EXPECT_FALSE(queue->print_job_prepare(PrintRequest{.path = "/x/a.pdf", .name = "a.pdf"}));
}

// Gives each test a save folder with three small files. The queue is a local of the test body, so
// it is destroyed before the recorder its hooks point to.
class ReceiverPrintPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_.folder = dir_.path();
    write("photo.png", "\x89PNG\r\n\x1A\n1234");
    // Carries both /JavaScript and /JS, enough for the scan to call it active.
    write("scripted.pdf", "%PDF-1.4 /OpenAction << /S /JavaScript /JS (app.alert(1)) >>");
    // /JSON merely starts like /JS. It guards against a scan that matches prefixes and would
    // refuse harmless files.
    write("plain.pdf", "%PDF-1.4 /JSON");
  }
  void write(const std::string& name, std::string_view bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // a queue looks at them.
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
  }
  PrintRequest req(const std::string& name) { return PrintRequest{.path = dir_.path() / name, .name = name}; }

  TempDir dir_;
  Recorder rec_;
  std::shared_ptr<GateBackend> backend_ = std::make_shared<GateBackend>();
};

TEST_F(ReceiverPrintPrepare, DisabledDropsFilesButTestPrintsRun) {
  backend_->open();
  rec_.config.enabled = false;
  auto queue = PrintQueue::create(rec_.hooks(), backend_);
  // The switch applies to files: prepare refuses while printing is disabled, but the test job
  // submitted next still runs.
  EXPECT_FALSE(queue->print_job_prepare(req("photo.png")));
  EXPECT_TRUE(queue->print_queue_submit(test_job()));
  ASSERT_TRUE(queue->wait_idle(10s));
  EXPECT_EQ(rec_.ends(), (std::vector<std::string>{"started test ticket", "done test ticket"}));

  // A file queued while enabled and found disabled when its turn comes is dropped silently.
  rec_.config.enabled = true;
  rec_.folder.reset();
  EXPECT_FALSE(queue->print_job_prepare(req("photo.png")));  // no save folder
  rec_.folder = dir_.path();
  EXPECT_FALSE(queue->print_job_prepare(req("photo.exe")));  // refused, nothing reported
  // Still the two events of the test print, so neither refusal above reached a hook.
  EXPECT_EQ(rec_.ends().size(), 2u);
}

// A silent print has no person to stop it, so a PDF with active content is refused there, while
// the same file goes through once a dialog is shown.
TEST_F(ReceiverPrintPrepare, ScriptedPdfGateOnlyForSilentPrints) {
  backend_->open();
  auto queue = PrintQueue::create(rec_.hooks(), backend_);
  ASSERT_TRUE(queue->print_job_prepare(req("scripted.pdf")));
  ASSERT_TRUE(queue->print_job_prepare(req("plain.pdf")));
  // Both silent jobs must be finished before the setting changes, or one of them might be handled
  // as a dialog print.
  ASSERT_TRUE(queue->wait_idle(10s));
  {
    std::lock_guard lock(rec_.mutex);
    rec_.config.silent = false;
  }
  ASSERT_TRUE(queue->print_job_prepare(req("scripted.pdf")));
  ASSERT_TRUE(queue->wait_idle(10s));
  // The scripted file gets a started event before it fails, so the scan runs when its turn comes
  // and not in print_job_prepare, which accepted it.
  EXPECT_EQ(rec_.ends(), (std::vector<std::string>{"started pdf", "failed pdf scripted_pdf", "started pdf", "done pdf",
                                                    "started pdf", "done pdf"}));
  // The refused silent attempt left no call. The dialog print still passes Front, so the printer
  // is kept when silent is off.
  EXPECT_EQ(backend_->calls(), (std::vector<std::string>{"plain.pdf silent Front", "scripted.pdf dialog Front"}));
}

// A field left out of the change keeps its stored value, while a printer given as an empty
// optional clears it. Clearing the printer also turns silent off, unless the same change asks for
// silent, which is an error.
TEST(ReceiverPrintSettings, MergeKeepsSilentOnlyWithAPrinter) {
  PrintConfig stored{.enabled = true, .silent = true, .printer = "Front"};
  struct Case {
    PrintSettingsChange change;
    std::string want;
  };
  auto text = [](const std::expected<PrintConfig, std::string>& r) {
    if (!r) return r.error();
    return std::string(r->enabled ? "on" : "off") + (r->silent ? " silent " : " dialog ") + r->printer.value_or("-");
  };
  const std::vector<Case> cases = {
      {{}, "on silent Front"},
      {{.enabled = false}, "off silent Front"},
      {{.printer = std::optional<std::string>("Back")}, "on silent Back"},
      {{.printer = std::optional<std::string>()}, "on dialog -"},
      {{.silent = true, .printer = std::optional<std::string>()}, "printer_required"},
      {{.silent = false}, "on dialog Front"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(print_settings_merge(stored, c.change)), c.want);
  PrintConfig none{.enabled = false, .silent = false, .printer = std::nullopt};
  // Asking for silent without a printer is refused even while printing is disabled.
  EXPECT_EQ(text(print_settings_merge(none, {.silent = true})), "printer_required");
  EXPECT_EQ(text(print_settings_merge(none, {.enabled = true})), "on dialog -");
  EXPECT_EQ(print_test_ticket_text("Desk 1"), "Pellacrest\nDesk 1");
}

TEST(ReceiverPrintText, Wrapping) {
  struct Case {
    std::string in;
    PrintKind kind;
    std::string out;
  };
  std::string a40(40, 'a');
  std::string hundred(100, 'x');
  // Tickets wrap at 40 and text at 80. A tab becomes four spaces, so a tab and 36 letters just
  // fit. A break swallows the spaces around it: 38 letters, three spaces and "fff" give two lines
  // with no blanks left. Width counts UTF-16 units: after 39 letters the emoji takes units 40 and
  // 41, so the cut falls inside it and each half turns into U+FFFD.
  const std::vector<Case> cases = {
      {hundred, PrintKind::ticket, std::string(40, 'x') + "\n" + std::string(40, 'x') + "\n" + std::string(20, 'x')},
      {a40, PrintKind::ticket, a40},
      {a40 + " ", PrintKind::ticket, a40},
      {"\t" + std::string(36, 'b'), PrintKind::ticket, "    " + std::string(36, 'b')},
      {"one two three", PrintKind::ticket, "one two three"},
      {std::string(30, 'c') + " " + std::string(30, 'd'), PrintKind::ticket,
       std::string(30, 'c') + "\n" + std::string(30, 'd')},
      {std::string(38, 'e') + "   " + "fff", PrintKind::ticket, std::string(38, 'e') + "\nfff"},
      {"a\r\nb\rc\n\nd", PrintKind::text, "a\nb\nc\n\nd"},
      {"trailing \u3000 \n", PrintKind::text, "trailing\n"},
      {std::string(78, 'g') + " h", PrintKind::text, std::string(78, 'g') + " h"},
      {std::string(79, 'g') + " h", PrintKind::text, std::string(79, 'g') + "\nh"},
      {std::string(80, 'g') + " h", PrintKind::text, std::string(80, 'g') + "\nh"},
      {std::string(39, 'z') + "\U0001F600" + "z", PrintKind::ticket,
       std::string(39, 'z') + "\uFFFD\n\uFFFDz"},  // the hard cut splits the pair
      {"", PrintKind::text, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_print_text(c.in, c.kind), c.out) << c.in;
}

TEST(ReceiverPrintText, PrivateFolderAndNewFiles) {
  TempDir dir;
  auto path = write_print_text_file(dir.path(), "ab\tc", PrintKind::ticket);
  ASSERT_TRUE(path) << path.error();
  fs::path folder = dir.path() / "pellacrest-print";
  EXPECT_EQ(path->parent_path(), folder);
  EXPECT_EQ(path->filename().string().size(), 20u);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(*path, std::ios::binary);
  // The tab is four spaces wherever it stands, not a jump to the next tab stop, which after "ab"
  // would add two.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ab    c");

  // A second call accepts the existing folder, as long as it is still private.
  EXPECT_EQ(make_print_temp_folder(dir.path()).value_or(""), folder);

  // Open to others: refused, not repaired.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(error_of(write_print_text_file(dir.path(), "x", PrintKind::text)), "temp_failed");
  EXPECT_EQ(error_of(make_print_temp_folder(dir.path())), "temp_failed");
  // A link in the folder's place, even to a private folder of ours.
  fs::remove_all(folder);
  fs::create_directory(dir.path() / "elsewhere");
  // Mode 0700 makes the target acceptable in itself, so the refusal below can come only from the
  // link.
  fs::permissions(dir.path() / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(dir.path() / "elsewhere", folder);
  EXPECT_EQ(error_of(write_print_text_file(dir.path(), "x", PrintKind::text)), "temp_failed");
  EXPECT_EQ(error_of(make_print_temp_folder(dir.path())), "temp_failed");
  // Refusing is not enough; nothing may have been written through the link first.
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST(ReceiverPrintText, PreparedFileGoesWithItsHolder) {
  TempDir dir;
  // 70001 bytes, over the limit. The invalid last byte lies beyond the cut, so it does not affect
  // the size expected below.
  std::ofstream(dir.path() / "notes.txt", std::ios::binary) << std::string(70000, 'n') << "\xFF";
  fs::path made;
  {
    auto file = PrintFile::prepare(PrintJob{.name = "notes.txt", .file = dir.path() / "notes.txt", .kind = PrintKind::text},
                                   dir.path());
    ASSERT_TRUE(file) << file.error();
    // Copied out because the holder is gone by the time the path is checked again.
    made = file->path();
    EXPECT_TRUE(file->temporary());
    // Cut at 65536 bytes, then 820 lines of at most 80 joined by 819 line feeds.
    EXPECT_EQ(fs::file_size(made), 65536u + 819u);
  }
  EXPECT_FALSE(fs::exists(made));
  auto missing = PrintFile::prepare(PrintJob{.name = "x.txt", .file = dir.path() / "gone.txt", .kind = PrintKind::text}, dir.path());
  EXPECT_EQ(error_of(missing), "load_failed");
  // A picture cannot be made from text, so a job without a file has nothing to print.
  auto picture = PrintFile::prepare(PrintJob{.name = "p.png", .kind = PrintKind::image}, dir.path());
  EXPECT_EQ(error_of(picture), "no_file");
  // With neither file nor text a ticket still works and yields an empty temporary file, which
  // exists as long as its holder does.
  auto empty = PrintFile::prepare(PrintJob{.name = "test", .kind = PrintKind::ticket}, dir.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(empty->path()), 0u);
}

}  // namespace
}  // namespace pellacrest::receiver
