/*
 * Prints a job by one of three routes: a page loaded into its own webview window, a PDF through a
 * GTK dialog, or a PDF sent straight to the local CUPS server. The calling thread starts work in
 * the desktop layer and then blocks on one-shot answers that callbacks fill in, so it must not be
 * the thread that delivers them. A page is loaded, probed until it reports ready, and only then
 * printed. One cancel flag, shared by all routes, cuts the waits short, and print() turns whatever
 * they returned into a cancelled outcome.
 */
#include "app/shell/print_page_backend.hpp"

#include <cups/cups.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "receiver/print/print_text.hpp"
#include "app/shell/receiver_pages.hpp"
#include "app/shell/windows.hpp"
#include "receiver/print/cups_connection.hpp"
#include "core/json_read.hpp"
#include "core/unicode.hpp"
#include "platform/desktop/gtk_print.hpp"
#include "platform/desktop/origins.hpp"

namespace pellacrest::app {

using namespace receiver;

namespace {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;

// Atomic, so print jobs on different threads still get different labels and nonces.
std::atomic<std::uint64_t> g_window_counter{0};
std::atomic<std::uint64_t> g_nav_counter{0};

// One answer handed from the main thread (or a helper) to the waiting worker; a late answer
// after the wait ended is dropped.
template <class T>
class OneShot {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    // The first value wins. A load failure reported after a finish, for example, changes nothing.
    if (value_) return;
    value_ = std::move(value);
    cv_.notify_all();
  }
  // Also ends early, empty, once `stop` is set (looked at every 20 ms).
  std::optional<T> wait_for(std::chrono::milliseconds limit, const std::atomic<bool>& stop) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (!value_ && !stop.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      // Setting the stop flag notifies nobody, so the wait is cut into slices to look at it. With
      // 50 ms left and no answer it sleeps about 20, 20 and 10 ms.
      cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
    // Returns a value that has arrived even if the stop or the limit came at the same moment;
    // empty means neither success nor failure was reported.
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// The same characters that JavaScript's encodeURIComponent leaves alone. "/", "&", "#" and "%" are
// not among them, nor is any byte from 0x80 up.
bool keeps_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!'()*-._~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Closes the print window whatever the outcome.
class WindowCloser {
 public:
  WindowCloser(desktop::GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}
  ~WindowCloser() { app_.destroy_window(label_); }
  WindowCloser(const WindowCloser&) = delete;
  WindowCloser& operator=(const WindowCloser&) = delete;

 private:
  desktop::GtkApp& app_;
  std::string label_;
};

// Runs a script in the page and waits for its JSON answer; none when it failed or was late.
std::optional<std::string> evaluate(desktop::GtkApp& app, const std::string& label, std::string body,
                                    std::chrono::milliseconds limit, const std::atomic<bool>& stop) {
  // Shared with the callback, because the answer may come after this function has given up and
  // returned.
  auto answer = std::make_shared<OneShot<std::optional<std::string>>>();
  app.call_page_function(label, std::move(body), [answer](std::optional<std::string> json, std::string) {
    answer->set(std::move(json));
  });
  auto got = answer->wait_for(limit, stop);
  // An empty outer value means too late or stopped, an empty inner one that the call gave no JSON;
  // callers see both as none.
  if (!got) return std::nullopt;
  return *got;
}

}  // namespace

bool print_pdf_window_hidden() {
  const char* v = std::getenv("PELLACREST_PRINT_PDF_WINDOW");
  return v != nullptr && std::string_view(v) == "hidden";
}

// The third value is the window's visibility: only a PDF without the hidden setting gets a window
// that shows.
PrintWindowSize print_window_size(PrintKind kind, bool pdf_window_hidden) {
  if (kind == PrintKind::pdf && !pdf_window_hidden) return {720, 900, true};
  return {800, 600, false};
}

std::string print_percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for high bytes too. "é" (C3
    // A9) becomes "%C3%A9" and a space "%20".
    auto c = static_cast<unsigned char>(ch);
    if (keeps_byte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string strip_verbatim_prefix(std::string_view path) {
  if (path.starts_with("\\\\?\\")) path.remove_prefix(4);
  return std::string(path);
}

// Encoding the path keeps an "&" or "#" in a file name from being read as part of the fragment's
// syntax: "/tmp/a&b.png" ends up as "path=%2Ftmp%2Fa%26b.png".
std::string print_page_fragment(PrintKind kind, std::string_view path) {
  return "v=1&kind=" + std::string(print_kind_name(kind)) + "&path=" + print_percent_encode(path);
}

std::string print_nav_nonce() { return "wpnav" + std::to_string(++g_nav_counter); }

std::string print_window_label() { return "print-" + std::to_string(++g_window_counter); }

// The nonce goes into the query, where print_page looks for it in the addresses of load events;
// the kind and the file go into the fragment. The error text becomes the job's failure reason.
std::expected<std::string, std::string> print_page_url(PrintKind kind, const fs::path& file, std::string_view nonce) {
  std::string path = strip_verbatim_prefix(file.native());
  if (!core::is_valid_utf8(path)) return std::unexpected(std::string("non_utf8_path"));
  return desktop::app_url(kPrintPagePath) + "?" + std::string(kPrintNavParam) + "=" + std::string(nonce) + "#" +
         print_page_fragment(kind, path);
}

std::expected<std::string, std::string> asset_protocol_url(const fs::path& file) {
  std::string path = strip_verbatim_prefix(file.native());
  if (!core::is_valid_utf8(path)) return std::unexpected(std::string("non_utf8_path"));
  // Slashes are encoded as well, so the whole file path is a single segment after the origin:
  // "/a/b.png" gives "/%2Fa%2Fb.png".
  return desktop::asset_origin() + "/" + print_percent_encode(path);
}

bool is_app_origin(std::string_view url) {
  if (url == "about:blank") return true;
  for (const std::string& origin : {desktop::app_origin(), desktop::asset_origin()}) {
    // The added slash ends the host part. Without it, a longer host name that merely begins with
    // the origin's text would match.
    if (url.starts_with(origin + "/")) return true;
  }
  return false;
}

// Reads "ready|error", with anything after a second bar ignored. "true|" is ready, "false|" is
// pending, and "true|bad|x" has failed, because an error text outweighs the ready flag.
PrintProbe parse_print_probe(std::string_view json) {
  std::string text(json);
  auto parsed = core::parse_json_text(text);
  // A script's string result arrives as a JSON string, quotes included, and is unwrapped here;
  // text that does not parse as one is used as it stands.
  if (parsed && parsed->is_string()) text = parsed->get<std::string>();
  std::size_t first = text.find('|');
  std::string ready = text.substr(0, first);
  std::string error;
  if (first != std::string::npos) {
    std::size_t second = text.find('|', first + 1);
    error = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
  if (!error.empty()) return PrintProbe::failed;
  return ready == "true" ? PrintProbe::ready : PrintProbe::pending;
}

PagePrintBackend::PagePrintBackend(desktop::GtkApp& app, fs::path app_data_folder, PagePrintLimits limits)
    : app_(app), app_data_folder_(std::move(app_data_folder)), limits_(limits) {}

PrintOutcome PagePrintBackend::print(const PrintJob& job, const PrintTarget& target) {
  if (cancelled_.load()) return PrintOutcome::cancelled();
  PrintOutcome outcome = job.kind == PrintKind::pdf ? print_pdf(job, target) : print_page(job, target);
  // A wait ended by the cancel reports "load_failed", "timeout" or the like, so the flag is looked
  // at again and replaces that outcome.
  return cancelled_.load() ? PrintOutcome::cancelled() : outcome;
}

// Only sets the flag and returns. The thread inside print() notices it at its next look, within
// about 20 ms in a one-shot wait.
void PagePrintBackend::cancel() { cancelled_.store(true); }

PrintOutcome PagePrintBackend::print_page(const PrintJob& job, const PrintTarget& target) {
  PrintWindowSize size = print_window_size(job.kind, print_pdf_window_hidden());
  std::string label = print_window_label();
  desktop::WindowDef def{.label = label, .page = "receiver/print/index.html", .title = "Pellacrest"};
  def.inner_size = desktop::WindowSize{size.width, size.height};
  def.visible = size.visible;
  def.skip_taskbar = true;
  def.navigation_allowed = [](std::string_view url) { return is_app_origin(url); };
  // The print page's own policy: the main one lets no fetch reach the asset scheme.
  def.on_response = [](desktop::ServedResponse& served) { receiver_page_response(std::nullopt, served); };
  def.browser_args = std::string(app::webview_browser_args);
  // A true result means that the window could not be built, so the closer is made only after this
  // line, once there is a window to close.
  if (app_.build_window(std::move(def))) return PrintOutcome::failed("backend");
  WindowCloser closer(app_, label);

  // Declared after the closer, so the temporary file goes first.
  auto file = PrintFile::prepare(job, print_temp_base(app_data_folder_));
  if (!file) return PrintOutcome::failed(file.error());
  std::string nonce = print_nav_nonce();
  auto url = print_page_url(job.kind, file->path(), nonce);
  if (!url) return PrintOutcome::failed(url.error());

  // The marker tells this navigation's end apart from the first page's; WebKit shows no URL
  // yet when a load starts, so its finish or failure is what counts.
  auto loaded = std::make_shared<OneShot<bool>>();
  std::string marker = std::string(kPrintNavParam) + "=" + nonce;
  desktop::gtk_load_watched(app_, label, *url, [loaded, marker](desktop::LoadEvent event, std::string uri) {
    bool ours = uri.find(marker) != std::string::npos;
    if (event == desktop::LoadEvent::finished && ours) loaded->set(true);
    // A failure may come without an address and is then taken as this load's. One that names
    // another address is ignored, as is the first page's finish above.
    if (event == desktop::LoadEvent::failed && (ours || uri.empty())) loaded->set(false);
  });
  auto navigated = loaded->wait_for(limits_.navigation, cancelled_);
  // A failed load, a late one and a cancelled wait all end here; print() sorts out the cancelled
  // case.
  if (!navigated || !*navigated) return PrintOutcome::failed("load_failed");

  auto first_probe = std::chrono::steady_clock::now();
  for (;;) {
    // The text is run as a function body, so without "return" the probe's value would be lost.
    auto answer = evaluate(app_, label, "return " + std::string(kPrintProbeScript), limits_.probe_answer, cancelled_);
    if (!answer) return PrintOutcome::failed("backend");
    PrintProbe probe = parse_print_probe(*answer);
    if (probe == PrintProbe::failed) return PrintOutcome::failed("load_failed");
    if (probe == PrintProbe::ready) break;
    if (cancelled_.load()) return PrintOutcome::cancelled();
    // Checked after the probe, so the page is asked at least once however short the limit. The
    // total can exceed the limit by about one answer wait and one pause.
    if (std::chrono::steady_clock::now() - first_probe >= limits_.probing) return PrintOutcome::failed("load_failed");
    std::this_thread::sleep_for(limits_.probe_interval);
  }

  if (target.silent) {
    // With no dialog nobody can choose a printer, so the target has to name one.
    if (!target.printer || target.printer->empty()) return PrintOutcome::failed("printer_required");
    auto result = std::make_shared<OneShot<desktop::SilentPrintResult>>();
    desktop::gtk_print_page_silent(app_, label, *target.printer,
                                   [result](desktop::SilentPrintResult r) { result->set(r); });
    auto got = result->wait_for(limits_.silent, cancelled_);
    if (!got) return PrintOutcome::failed("timeout");
    switch (*got) {
      case desktop::SilentPrintResult::printed: return PrintOutcome::printed();
      case desktop::SilentPrintResult::printer_not_found: return PrintOutcome::failed("printer_unavailable");
      case desktop::SilentPrintResult::failed: return PrintOutcome::failed("failed");
    }
    return PrintOutcome::failed("failed");
  }
  // WebKit's own GTK dialog; a dismissed dialog counts as printed too.
  if (!evaluate(app_, label, "window.print();", limits_.page_dialog, cancelled_)) return PrintOutcome::failed("timeout");
  return PrintOutcome::printed();
}

// Builds no webview window. A silent job goes to CUPS on this thread; otherwise GTK shows its
// dialog, with one limit for its opening and another for the time the user takes.
PrintOutcome PagePrintBackend::print_pdf(const PrintJob& job, const PrintTarget& target) {
  if (!job.file) return PrintOutcome::failed("no_file");
  if (target.silent) {
    if (!target.printer || target.printer->empty()) return PrintOutcome::failed("printer_required");
    return print_pdf_to_cups(*target.printer, *job.file, job.name, limits_.silent, &cancelled_);
  }
  // Both are shared with the callbacks, since the dialog may still be open when this function
  // returns.
  auto opened = std::make_shared<OneShot<bool>>();
  auto done = std::make_shared<OneShot<desktop::DialogPrintResult>>();
  desktop::gtk_print_file_with_dialog(
      app_, *job.file, job.name, [opened] { opened->set(true); },
      [done](desktop::DialogPrintResult r) { done->set(r); });
  // A dialog that never appeared is a failure of the backend, whereas one that did open counts as
  // printed below.
  if (!opened->wait_for(limits_.pdf_dialog_open, cancelled_)) return PrintOutcome::failed("backend");
  (void)done->wait_for(limits_.pdf_dialog, cancelled_);  // closed, sent or still open: printed
  return PrintOutcome::printed();
}

// Sends two requests: the first asks whether the queue exists and accepts jobs, the second carries
// the file. `stop` may be null, which leaves the limit as the only bound.
PrintOutcome print_pdf_to_cups(const std::string& printer, const fs::path& file, const std::string& title,
                               std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  // Called on this thread, over a connection whose waits end at the stop or the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  auto connection = receiver::CupsConnection::open(until, stop);
  if (!connection) {
    // A missing connection carries no reason, so it is worked out here: stopped or past the limit
    // is a timeout, anything else means that the server could not be reached.
    const bool late = (stop != nullptr && stop->load()) || std::chrono::steady_clock::now() >= until;
    return PrintOutcome::failed(late ? "timeout" : "printer_unavailable");
  }
  http_t* http = connection->http();
  // Every request goes over this connection: libcups' own queue look-up and job calls fall back
  // to connections of their own, whose waits know neither the stop nor the limit.
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   printer.c_str());
  const std::string resource = "/printers/" + printer;
  ipp_t* query = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(query, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(query, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-is-accepting-jobs");
  // cupsDoRequest frees the query itself, as cupsDoFileRequest does with the job request, so only
  // the answers are deleted here.
  ipp_t* state = cupsDoRequest(http, query, resource.c_str());
  // Success codes run from 0 up to OK_CONFLICTING, so one comparison covers them.
  const bool found = state != nullptr && ippGetStatusCode(state) <= IPP_STATUS_OK_CONFLICTING;
  ipp_attribute_t* accepting = found ? ippFindAttribute(state, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN) : nullptr;
  // Read before the delete below, as the attribute belongs to the answer. A queue that does not
  // report the attribute is not treated as refusing.
  const bool refusing = accepting != nullptr && !ippGetBoolean(accepting, 0);
  ippDelete(state);
  // Comes before the test of `found`, because a request that was cut off has no answer either and
  // would pass for a missing printer.
  if (connection->gave_up()) return PrintOutcome::failed("timeout");
  if (!found || refusing) return PrintOutcome::failed("printer_unavailable");

  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  ipp_t* answer = cupsDoFileRequest(http, request, resource.c_str(), file.c_str());
  // With no answer there is no status to read, so libcups' last error stands in.
  const ipp_status_t status = answer != nullptr ? ippGetStatusCode(answer) : cupsLastError();
  ipp_attribute_t* id = answer != nullptr ? ippFindAttribute(answer, "job-id", IPP_TAG_INTEGER) : nullptr;
  // A success status is not enough: the server must also have given the job a positive number.
  const bool printed = status <= IPP_STATUS_OK_CONFLICTING && id != nullptr && ippGetInteger(id, 0) > 0;
  ippDelete(answer);
  // Looked at before the timeout, so a job the server has accepted counts as printed even if the
  // limit passed meanwhile.
  if (printed) return PrintOutcome::printed();
  if (connection->gave_up()) return PrintOutcome::failed("timeout");
  // The queue can vanish or stop accepting between the two requests, so the second answer is
  // checked for it too.
  bool unavailable = status == IPP_STATUS_ERROR_NOT_FOUND || status == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS;
  return PrintOutcome::failed(unavailable ? "printer_unavailable" : "failed");
}

}  // namespace pellacrest::app
