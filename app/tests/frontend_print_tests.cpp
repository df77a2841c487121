// Printing from the receiver window of the real program with a private CUPS scheduler: the queue
// chosen in Settings, printing without asking switched on, and "Print a test page" reaching the
// queue as one PDF job that holds the ticket's text.
#include <chrono>

#include <gtest/gtest.h>

#include "app/tests/frontend_support.hpp"
#include "receiver/tests/cupsd_peer.hpp"

namespace pellacrest::app::frontend {
namespace {

using receiver::testing::CupsdPeer;

// Outer half of the pair: it checks the peers, then has run_flow start the DISABLED_ test below in
// its own display, session bus and network.
TEST(FrontendPrinting, TestPageReachesTheQueue) {
  REQUIRE_PEER(CupsdPeer::installed(), "CUPS scheduler (packages cups-daemon, cups-server-common, cups-client)");
  REQUIRE_PEER(dt::on_path("pdftotext"), "pdftotext (package poppler-utils)");
  run_flow("FrontendPrinting.DISABLED_TestPageReachesTheQueue");
}

TEST(FrontendPrinting, DISABLED_TestPageReachesTheQueue) {
  // Declared outside the block so that the scheduler outlives the program, which gets its address
  // through CUPS_SERVER.
  CupsdPeer cups;
  ASSERT_TRUE(cups.start());
  {
    Flow flow({"CUPS_SERVER=" + cups.server()});
    ASSERT_TRUE(flow.start());
    ASSERT_TRUE(flow.click("#nav-settings"));
    ASSERT_TRUE(flow.wait_for("document.querySelector('#print-printer option[value=\"Front\"]')", 30s))
        << "the scheduler's queue is listed: "
        << flow.js("return document.getElementById('settings-print') ? document.getElementById('settings-print').innerText : 'none';");
    // Needs the option awaited above: a select given a value it has no option for ends up with an
    // empty one.
    flow.choose("print-printer", "Front");
    ASSERT_TRUE(flow.wait_for("document.getElementById('print-printer').value === 'Front'"));
    ASSERT_TRUE(flow.click("#print-silent"));
    // The page's controls change first; polling getState makes sure the program itself holds both
    // settings before the test page is asked for.
    ASSERT_TRUE(dt::wait_until([&] {
      const Json print = flow.state()["print"];
      return print.value("printer", "") == "Front" && print.value("silent", false);
    }, 20s)) << flow.state().dump();
    flow.shot("print-settings.png");

    ASSERT_TRUE(flow.click("#print-test"));
    auto jobs = cups.wait_jobs(1, std::chrono::seconds(60));
    // Fatal, because jobs[0] is read next.
    ASSERT_EQ(jobs.size(), 1u) << "one job reaches the queue";
    const std::string document = cups.document(jobs[0].id);
    EXPECT_TRUE(document.starts_with("%PDF-")) << document.substr(0, 16);
    const fs::path pdf = fs::temp_directory_path() / ("pellacrest-ticket-" + std::to_string(::getpid()) + ".pdf");
    // The temporary stream closes at the end of this statement, so pdftotext reads a complete
    // file.
    std::ofstream(pdf, std::ios::binary) << document;
    const std::string text =
        pellacrest::testing::capture_stdout("pdftotext " + pellacrest::testing::shell_quote(pdf.string()) + " -");
    fs::remove(pdf);
    EXPECT_NE(text.find("Pellacrest"), std::string::npos) << text;

    // Stopped first, so the driver log that console_errors reads also has the lines written up to
    // shutdown.
    flow.stop();
    EXPECT_EQ(flow.console_errors(), "");
  }
  cups.remove();
}

}  // namespace
}  // namespace pellacrest::app::frontend
