// The page backend: the print page's address parts and probe, and (under xvfb-run with a
// private CUPS scheduler) PDFs sent to CUPS silently and through GTK's dialog, pictures, text
// and tickets printed silently through the print page, and the page's own answers. Each gtk
// test runs itself again under xvfb-run when no display is set.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include "app/assets/embedded_assets.hpp"
#include "app/shell/print_page_backend.hpp"
#include "receiver/print/print_text.hpp"
#include "app/shell/app_context.hpp"
#include "receiver/tests/cupsd_peer.hpp"
#include "core/runtime.hpp"
#include "platform/desktop/asset_scope.hpp"
#include "platform/desktop/gtk_backend.hpp"
#include "platform/desktop/gtk_print.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/xvfb_child.hpp"
#include "tests/support/temp_dir.hpp"


namespace pellacrest::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::desktop::GtkApp;
using namespace receiver;
using receiver::testing::CupsdPeer;

using pellacrest::testing::on_path;

using pellacrest::testing::in_display_child;
using pellacrest::testing::run_program;

// A file that cannot be opened yields an empty string, not an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The gtk app on this (main) thread; `body` runs on a worker thread while the loop runs.
void with_gtk_app(const std::function<void(GtkApp&)>& body) {
  int argc = 0;
  char** argv = nullptr;
  // A failed ASSERT returns from this helper alone: the body is skipped and the calling test
  // carries on after it.
  ASSERT_TRUE(gtk_init_check(&argc, &argv));
  AppContext context = generated_context(embedded_asset_table());
  GtkApp app(context.framework_config());
  app.run([&] {
    // Bodies block on answers that the main loop delivers, such as a page call's future, so
    // running them on the loop's own thread would stall it. An ASSERT that fails inside a body
    // returns from the body alone, so app.exit still ends the loop.
    std::thread([&] {
      body(app);
      app.exit(0);
    }).detach();
  });
}

// One empty page of 200 x 200 points, with `extra` placed between the objects and the trailer. It
// has no cross-reference table; the tests compare its bytes with what reaches the scheduler and do
// not render it.
std::string minimal_pdf(std::string_view extra) {
  return std::string("%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                     "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                     "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >> endobj\n") +
         std::string(extra) + "\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

// A plain PNG picture of w x h pixels.
void write_png(const fs::path& path, int width, int height) {
  // RGB without alpha at 8 bits a sample, so the last byte of the fill colour 0x3366ccff, its
  // alpha, has no effect. The pixbuf comes with one reference, which is dropped after saving.
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(picture, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(picture);
}

// What poppler reads in a job's document: its page count and its text lines.
struct PdfText {
  // Stays 0 when pdfinfo cannot read the document, so a broken PDF fails the page count check.
  int pages = 0;
  std::vector<std::string> lines;
};

// Each call overwrites the same job.pdf and its .info and .txt files in the scratch folder, so
// calls that share a folder must not overlap.
PdfText read_pdf(const std::string& document, const fs::path& scratch) {
  fs::path pdf = scratch / "job.pdf";
  // The temporary stream closes at the end of this statement, so the whole document is on disk
  // before pdfinfo opens it.
  std::ofstream(pdf, std::ios::binary) << document;
  PdfText out;
  // A shell is needed for the redirection. The second "sh" fills $0 and the path arrives as $1, so
  // it needs no escaping inside the script.
  run_program({"sh", "-c", "pdfinfo \"$1\" > \"$1.info\" 2>/dev/null", "sh", pdf.string()});
  std::ifstream info(pdf.string() + ".info");
  // "Pages:" is six characters long; atoi skips the blanks after it, so "Pages:   1" gives 1.
  for (std::string line; std::getline(info, line);)
    if (line.starts_with("Pages:")) out.pages = std::atoi(line.substr(6).c_str());
  run_program({"pdftotext", pdf.string(), pdf.string() + ".txt"});
  std::ifstream text(pdf.string() + ".txt");
  for (std::string line; std::getline(text, line);) {
    // pdftotext ends a page with a form feed. Left in, it would make an otherwise empty last line
    // count as text.
    std::erase(line, '\f');
    if (!line.empty()) out.lines.push_back(line);
  }
  return out;
}

TEST(ReceiverPrintPageParts, AddressFragmentProbeAndWindowTable) {
  // Encoding works on UTF-8 bytes: Ü becomes %C3%9C and ï becomes %C3%AF. The slash is encoded
  // too, while ! and ~ stay as they are.
  EXPECT_EQ(print_page_fragment(PrintKind::image, "/save/a b/Ünï!~.png"),
            "v=1&kind=image&path=%2Fsave%2Fa%20b%2F%C3%9Cn%C3%AF!~.png");
  EXPECT_EQ(print_percent_encode("C:\\save\\photo.png"), "C%3A%5Csave%5Cphoto.png");
  // Together with ! and ~ above, this is the punctuation that JavaScript's encodeURIComponent
  // leaves alone.
  EXPECT_EQ(print_percent_encode("'()*-._"), "'()*-._");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\x"), "C:\\x");
  EXPECT_EQ(strip_verbatim_prefix("/x"), "/x");
  // The nonce goes into the query, ahead of the fragment that carries the request.
  auto url = print_page_url(PrintKind::ticket, "/run/pellacrest-print/ab.txt", "wpnav7");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "pellacrest-app://localhost/receiver/print/index.html?pellacrest-print-nav=wpnav7"
                  "#v=1&kind=ticket&path=%2Frun%2Fpellacrest-print%2Fab.txt");
  // The byte 0xFF never occurs in UTF-8, so such a path gives an error instead of an address.
  EXPECT_EQ(print_page_url(PrintKind::text, fs::path("/s/\xFF.txt"), "n").error(), "non_utf8_path");
  EXPECT_EQ(*asset_protocol_url("/s/a b.pdf"), "pellacrest-asset://localhost/%2Fs%2Fa%20b.pdf");
  std::string a = print_nav_nonce(), b = print_nav_nonce();
  EXPECT_TRUE(a.starts_with("wpnav"));
  EXPECT_NE(a, b);
  EXPECT_TRUE(print_window_label().starts_with("print-"));

  struct Probe {
    std::string json;
    PrintProbe want;
  };
  // The page answers with a JSON string whose fields are parted by bars. A reason in the second
  // field means failure even when the first says true, as in "true|load_failed|". With no reason,
  // true means ready and anything else here is still pending.
  for (const Probe& p : std::vector<Probe>{{R"("true||")", PrintProbe::ready},
                                           {R"("false|bad_request|")", PrintProbe::failed},
                                           {R"("true|load_failed|")", PrintProbe::failed},
                                           {R"("false||true")", PrintProbe::pending},
                                           {R"("||")", PrintProbe::pending}})
    EXPECT_EQ(parse_print_probe(p.json), p.want) << p.json;

  for (const char* url_text : {"about:blank", "pellacrest-app://localhost/receiver/print/index.html",
                               "pellacrest-asset://localhost/%2Fs%2Fa.pdf"})
    EXPECT_TRUE(is_app_origin(url_text)) << url_text;
  // The slash after the host is part of the match: without it, localhost.evil would pass as
  // localhost. about:blank has to match exactly, so a fragment after it is refused.
  for (const char* url_text : {"pellacrest-app://localhost.evil/", "pellacrest-app://localhost", "https://example.com/",
                               "about:blank#x", "file:///etc/passwd"})
    EXPECT_FALSE(is_app_origin(url_text)) << url_text;

  // The second argument hides the PDF window.
  EXPECT_EQ(print_window_size(PrintKind::pdf, false).visible, true);
  EXPECT_EQ(print_window_size(PrintKind::pdf, false).width, 720);
  EXPECT_EQ(print_window_size(PrintKind::pdf, true).visible, false);
  EXPECT_EQ(print_window_size(PrintKind::image, false).height, 600);
  ::setenv("PELLACREST_PRINT_PDF_WINDOW", "Hidden", 1);
  // The value is compared with its case: "Hidden" does not hide the window, "hidden" does.
  EXPECT_FALSE(print_pdf_window_hidden());
  ::setenv("PELLACREST_PRINT_PDF_WINDOW", "hidden", 1);
  EXPECT_TRUE(print_pdf_window_hidden());
  ::unsetenv("PELLACREST_PRINT_PDF_WINDOW");
}

TEST(ReceiverPrintPage, PdfsGoToCupsAsTheyAre) {
  // The child process is told to run this one test by name, so the string has to match the suite
  // and test names above.
  const std::string name = "ReceiverPrintPage.PdfsGoToCupsAsTheyAre";
  REQUIRE_PEER(CupsdPeer::installed(), "CUPS scheduler (packages cups-daemon, cups-server-common, cups-client)");
  REQUIRE_PEER(on_path("xvfb-run") && on_path("xdotool"), "xvfb-run and xdotool (packages xvfb, xauth, xdotool)");
  // False means that the body is not for this process, so the scheduler and the folders below are
  // set up in the display child alone.
  if (!in_display_child(name)) return;
  CupsdPeer peer;
  ASSERT_TRUE(peer.start());
  ::pellacrest::test::TempDir tmp("pellacrest-pdf");
  const fs::path dir = tmp.path();
  fs::path pdf = dir / "doc.pdf";
  std::ofstream(pdf, std::ios::binary) << minimal_pdf("");

  with_gtk_app([&](GtkApp& app) {
    PagePrintLimits limits;
    PagePrintBackend backend(app, dir);
    PrintJob job{.name = "doc.pdf", .file = pdf, .kind = PrintKind::pdf};
    EXPECT_EQ(backend.print(job, PrintTarget{.printer = "Back", .silent = true}), PrintOutcome::printed());
    // The job is awaited, not read at once, and the ASSERT guards jobs[0] against an empty list.
    auto jobs = peer.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].format, "application/pdf");
    // Equal bytes show that the PDF is passed on as it is and not rendered again on the way.
    EXPECT_EQ(peer.document(jobs[0].id), read_all(pdf));
    // A silent print never falls back to another queue: an unknown printer and an empty name are
    // refused with different reasons, and a PDF job without a file gets a third.
    EXPECT_EQ(backend.print(job, PrintTarget{.printer = "Nope", .silent = true}), PrintOutcome::failed("printer_unavailable"));
    EXPECT_EQ(backend.print(job, PrintTarget{.printer = "", .silent = true}), PrintOutcome::failed("printer_required"));
    EXPECT_EQ(backend.print(PrintJob{.name = "x.pdf", .kind = PrintKind::pdf}, PrintTarget{.printer = "Back", .silent = true}),
              PrintOutcome::failed("no_file"));
    // With the stop already set, the call gives up although its limit is 30 seconds away. It
    // reports "timeout" for a stop as well as for a spent limit.
    const std::atomic<bool> stop{true};
    EXPECT_EQ(print_pdf_to_cups("Back", pdf, "doc.pdf", std::chrono::seconds(30), &stop), PrintOutcome::failed("timeout"));
    // Cancelling outlasts the job at hand: a print started afterwards is cancelled too, so this
    // has to be the backend's last check.
    backend.cancel();
    EXPECT_EQ(backend.print(job, PrintTarget{.printer = "Back", .silent = true}), PrintOutcome::cancelled());
  });
  peer.remove();
}

// A scheduler that accepts and never answers holds a PDF's CUPS call only until the stop or the
// limit, whichever comes first: the quit never waits for it.
TEST(ReceiverPrintPage, ASilentSchedulerHoldsThePdfUntilTheStopOrTheLimit) {
  ::pellacrest::test::TempDir tmp("pellacrest-pdf");
  fs::path pdf = tmp.path() / "doc.pdf";
  std::ofstream(pdf, std::ios::binary) << minimal_pdf("");
  receiver::testing::SilentScheduler silent;
  ASSERT_TRUE(silent.listening());
  // An empty stop_after means that the stop is never set, which leaves the limit to end the call.
  struct Case {
    const char* what;
    std::chrono::milliseconds limit;
    std::optional<std::chrono::milliseconds> stop_after;
  } cases[] = {{"the stop", 30s, 300ms}, {"the limit", 300ms, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stop{false};
    // Started in both cases, so the join below needs no condition; without a stop time the thread
    // returns at once.
    std::thread stopper([&] {
      if (!c.stop_after) return;
      std::this_thread::sleep_for(*c.stop_after);
      stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // On a thread of its own, whose libcups has not cached a server yet.
    auto outcome = std::async(std::launch::async, [&] { return print_pdf_to_cups("Back", pdf, "doc.pdf", c.limit, &stop); }).get();
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    // The outcome is the same for both causes, so the elapsed time carries the proof. Under 300 ms
    // the call would have failed early for some other reason; the upper bound leaves one second
    // for the call to notice and return.
    EXPECT_EQ(outcome, PrintOutcome::failed("timeout"));
    EXPECT_GE(took, 300ms) << "it waited for an answer until then";
    EXPECT_LT(took, 1300ms);
  }
}

TEST(ReceiverPrintPage, PdfThroughTheGtkDialog) {
  const std::string name = "ReceiverPrintPage.PdfThroughTheGtkDialog";
  REQUIRE_PEER(CupsdPeer::installed(), "CUPS scheduler (packages cups-daemon, cups-server-common, cups-client)");
  REQUIRE_PEER(on_path("xvfb-run") && on_path("xdotool"), "xvfb-run and xdotool (packages xvfb, xauth, xdotool)");
  // GTK's print dialog and its CUPS module leave allocations behind whose stacks name no
  // initialiser to suppress them by; the silent PDF test keeps the leak check.
  if (!in_display_child(name, {"ASAN_OPTIONS=detect_leaks=0"})) return;
  CupsdPeer peer;
  ASSERT_TRUE(peer.start());
  ::pellacrest::test::TempDir tmp("pellacrest-pdf");
  const fs::path dir = tmp.path();
  fs::path pdf = dir / "doc.pdf";
  std::ofstream(pdf, std::ios::binary) << minimal_pdf("");

  with_gtk_app([&](GtkApp& app) {
    PagePrintLimits limits;
    limits.pdf_dialog = 90s;
    limits.pdf_dialog_open = 60s;  // GTK builds its dialog slowly under the sanitizers
    PagePrintBackend backend(app, dir, limits);
    PrintJob job{.name = "doc.pdf", .file = pdf, .kind = PrintKind::pdf};
    // The dialog: Escape closes it (printed, no job), Return prints to the default queue.
    for (const char* key : {"Escape", "Return"}) {
      // The Print button works once the dialog has listed the scheduler's printers, which
      // takes a while under the sanitizers: press until the dialog is gone.
      std::atomic<bool> finished{false};
      // The key is captured by value and the flag by reference: the flag is shared with the
      // worker, which sets it once print returns.
      std::thread answer([&finished, key] {
        while (!finished) {
          std::this_thread::sleep_for(2s);
          // Looked at again after the sleep, because the dialog may have closed meanwhile and then
          // needs no further key.
          if (finished) break;
          // The search pattern is anchored to match the dialog by its title, which is the job's
          // name. %1 is the first window found; it gets the focus before the key is sent.
          run_program({"xdotool", "search", "--name", "^doc.pdf$", "windowfocus", "--sync", "%1", "key", key});
        }
      });
      // A target with no printer and no silent flag opens the dialog. Escape and Return give the
      // same outcome, so the job count after the loop is what tells them apart.
      EXPECT_EQ(backend.print(job, PrintTarget{}), PrintOutcome::printed()) << key;
      // Must be set before the join, or the answering thread would go on pressing keys and the
      // join would never return.
      finished = true;
      answer.join();
    }
    // Two rounds but one job: the Escape round left nothing in the queue.
    auto jobs = peer.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(peer.document(jobs[0].id), read_all(pdf));
  });
  peer.remove();
}

TEST(ReceiverPrintPage, PageReportsBadRequestAndTheWindowGoes) {
  const std::string name = "ReceiverPrintPage.PageReportsBadRequestAndTheWindowGoes";
  REQUIRE_PEER(on_path("xvfb-run"), "xvfb-run (packages xvfb, xauth)");
  if (!in_display_child(name)) return;
  ::pellacrest::test::TempDir tmp("pellacrest-page");
  const fs::path dir = tmp.path();
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  with_gtk_app([&](GtkApp& app) {
    PagePrintLimits limits;
    // Shortens the wait for the page's answer, so a page that never reports holds the test for
    // seconds.
    limits.probing = 5s;
    PagePrintBackend backend(app, dir, limits);
    // A relative path is not a request the page takes.
    EXPECT_EQ(backend.print(PrintJob{.name = "p.png", .file = fs::path("p.png"), .kind = PrintKind::image},
                            PrintTarget{.printer = "Front", .silent = true}),
              PrintOutcome::failed("load_failed"));
    // No folder is granted to the asset protocol, so the page cannot read the ticket's file.
    EXPECT_EQ(backend.print(PrintJob{.name = "test", .text = "ab", .kind = PrintKind::ticket},
                            PrintTarget{.printer = "Front", .silent = true}),
              PrintOutcome::failed("load_failed"));
    // A failed print must still close its window and delete the ticket's temporary file. The
    // folder itself stays, so it is checked for being empty, not for being gone.
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(app.has_window("print-" + std::to_string(i)));
    EXPECT_TRUE(fs::is_empty(dir / "pellacrest-print"));

    // What the page itself answers for a request it cannot take.
    ASSERT_FALSE(app.build_window({.label = "probe", .page = "receiver/print/index.html", .visible = false}));
    // Written by the load callback and read by this worker thread, both under the mutex below.
    auto state = std::make_shared<std::optional<std::string>>();
    std::mutex m;
    std::condition_variable cv;
    // The request says v=2, while the addresses the backend builds say v=1, so the page has to
    // refuse it although its kind and path are well formed.
    platform::desktop::gtk_load_watched(app, "probe", "pellacrest-app://localhost/receiver/print/index.html?x=1#v=2&kind=image&path=%2Fa",
                                        [&](platform::desktop::LoadEvent e, std::string) {
                                          if (e == platform::desktop::LoadEvent::finished) {
                                            std::lock_guard lock(m);
                                            *state = "loaded";
                                            cv.notify_all();
                                          }
                                        });
    {
      std::unique_lock lock(m);
      // The predicate covers a load that finished before the wait began. Running out of the 20 s
      // is no failure by itself; the probe below then decides.
      cv.wait_for(lock, 20s, [&] { return state->has_value(); });
    }
    std::optional<std::string> probe;
    // "false||" means that the page has no verdict yet, and an empty optional that the call
    // failed; both are asked again. 50 rounds with a pause of 100 ms add up to about 5 s, plus the
    // calls themselves.
    for (int i = 0; i < 50 && (!probe || *probe == R"("false||")"); ++i) {
      // A new promise for each round, since one can be set just once. It lives on this stack, and
      // the callback's reference to it holds because get() waits for the answer.
      std::promise<std::optional<std::string>> p;
      app.call_page_function("probe", "return " + std::string(kPrintProbeScript),
                             [&](std::optional<std::string> json, std::string) { p.set_value(json); });
      probe = p.get_future().get();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(probe.value_or(""), R"("false|bad_request|")");
    app.destroy_window("probe");
  });
}

TEST(ReceiverPrintPage, PicturesTextAndTicketsPrintSilently) {
  const std::string name = "ReceiverPrintPage.PicturesTextAndTicketsPrintSilently";
  REQUIRE_PEER(CupsdPeer::installed(), "CUPS scheduler (packages cups-daemon, cups-server-common, cups-client)");
  REQUIRE_PEER(on_path("xvfb-run"), "xvfb-run (packages xvfb, xauth)");
  REQUIRE_PEER(on_path("pdfinfo") && on_path("pdftotext"), "pdfinfo and pdftotext (package poppler-utils)");
  if (!in_display_child(name)) return;
  CupsdPeer peer;
  ASSERT_TRUE(peer.start());
  ::pellacrest::test::TempDir tmp("pellacrest-page");
  const fs::path dir = tmp.path();
  fs::path run = dir / "run", save = dir / "save";
  fs::create_directories(save);
  fs::create_directory(run);
  // owner_all is mode 0700, which the XDG base directory rules ask of a runtime folder.
  fs::permissions(run, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  write_png(save / "photo.png", 120, 80);
  std::string digits;
  for (int i = 0; i < 20; ++i) digits += "0123456789";
  std::ofstream(save / "notes.txt", std::ios::binary) << digits;  // 200 characters, no space
  // The print folder exists and is granted before any job, as start-up does.
  auto made = make_print_temp_folder(print_temp_base(dir));
  ASSERT_TRUE(made) << made.error();
  const fs::path print_folder = *made;

  with_gtk_app([&](GtkApp& app) {
    // Both grants are needed: the picture is read from the save folder and the ticket's text from
    // a file in the print folder. The scope is managed before the first print, so the page's first
    // request already finds it.
    auto scope = std::make_shared<platform::desktop::AssetScope>();
    ASSERT_TRUE(scope->set_print_folder(print_folder));
    ASSERT_TRUE(scope->set_save_folder(save));
    app.manage<platform::desktop::AssetScope>(std::string(platform::desktop::kAssetScopeState), scope);
    PagePrintBackend backend(app, dir);
    const PrintTarget front{.printer = "Front", .silent = true};
    // Taking a label uses up a number, so the windows of the prints below get the numbers after
    // this one. The check at the end starts from it.
    const std::string first_label = print_window_label();

    EXPECT_EQ(backend.print(PrintJob{.name = "photo.png", .file = save / "photo.png", .kind = PrintKind::image}, front),
              PrintOutcome::printed());
    auto jobs = peer.wait_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    // The picture reaches the scheduler as a PDF made from the print page, not as the PNG file.
    EXPECT_TRUE(peer.document(jobs[0].id).starts_with("%PDF-"));
    EXPECT_EQ(read_pdf(peer.document(jobs[0].id), dir).pages, 1);

    // The lines the backend wraps reach the paper as they are: 80 for text, 40 for a ticket.
    struct Case {
      PrintJob job;
      std::vector<std::string> lines;
    };
    // 200 characters wrapped at 80 give lines of 80, 80 and 40; 100 characters wrapped at 40 give
    // 40, 40 and 20. The text comes from a file, the ticket from memory, so both sources are
    // covered.
    const std::vector<Case> cases{
        {PrintJob{.name = "notes.txt", .file = save / "notes.txt", .kind = PrintKind::text},
         {digits.substr(0, 80), digits.substr(80, 80), digits.substr(160)}},
        {PrintJob{.name = "test", .text = digits.substr(0, 100), .kind = PrintKind::ticket},
         {digits.substr(0, 40), digits.substr(40, 40), digits.substr(80, 20)}},
    };
    for (const Case& c : cases) {
      // Counted before printing, so that one more job proves this print and jobs.back() is its
      // document.
      std::size_t before = peer.jobs().size();
      EXPECT_EQ(backend.print(c.job, front), PrintOutcome::printed()) << c.job.name;
      jobs = peer.wait_jobs(before + 1);
      ASSERT_EQ(jobs.size(), before + 1) << c.job.name;
      PdfText got = read_pdf(peer.document(jobs.back().id), dir);
      EXPECT_EQ(got.pages, 1) << c.job.name;
      EXPECT_EQ(got.lines, c.lines) << c.job.name;
    }

    // The baseline for the refusals below: not one of them may add a job.
    std::size_t before = peer.jobs().size();
    const PrintJob ticket{.name = "test", .text = "ab", .kind = PrintKind::ticket};
    EXPECT_EQ(backend.print(ticket, PrintTarget{.printer = "", .silent = true}), PrintOutcome::failed("printer_required"));
    // A printer left unset is treated like an empty name.
    EXPECT_EQ(backend.print(ticket, PrintTarget{.silent = true}), PrintOutcome::failed("printer_required"));
    EXPECT_EQ(backend.print(ticket, PrintTarget{.printer = "Nope", .silent = true}),
              PrintOutcome::failed("printer_unavailable"));
    // The asset protocol serves granted folders only, so the page cannot show this picture.
    fs::copy_file(save / "photo.png", dir / "outside.png");
    EXPECT_EQ(backend.print(PrintJob{.name = "outside.png", .file = dir / "outside.png", .kind = PrintKind::image}, front),
              PrintOutcome::failed("load_failed"));
    // A job sent in spite of the refusal could show up late, so the count is compared after a
    // pause.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(peer.jobs().size(), before);

    // substr(6) drops "print-" and leaves the number. Seven prints follow that label, so with one
    // window each the range up to first + 8 covers them; the refused and failed ones must leave no
    // window either.
    const int first = std::stoi(first_label.substr(6));
    for (int i = first; i <= first + 8; ++i) EXPECT_FALSE(app.has_window("print-" + std::to_string(i))) << i;
    // The temporary files must be gone after failed jobs as well as printed ones.
    EXPECT_TRUE(fs::is_empty(print_folder));
  });
  // Comes after the loop has ended, when no print can still be talking to the scheduler.
  peer.remove();
}

}  // namespace
}  // namespace pellacrest::app
