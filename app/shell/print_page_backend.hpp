// Printing through a hidden print window of the desktop framework (gtk backend): pictures,
// text and tickets are laid out by the print page "/receiver/print/index.html" and printed by
// WebKitGTK, silently to a named printer or through its GTK dialog. WebKitGTK cannot print a
// PDF's own pages, so a PDF goes to CUPS as it is: silently as a job of its own, or to the
// printer picked in GTK's print dialog. No window is built for a PDF.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/shell/receiver_pages.hpp"
#include "receiver/print/print_queue.hpp"

namespace pellacrest::platform::desktop {
class GtkApp;
}

namespace pellacrest::app {

inline constexpr std::string_view kPrintNavParam = "pellacrest-print-nav";
// Run in the page; answers "ready|error|afterprint".
inline constexpr std::string_view kPrintProbeScript =
    "(()=>{const b=document.body;return b&&b.dataset?`${b.dataset.ready||''}|${b.dataset.error||''}|${b.dataset.afterprint||''}`:'||'})()";

struct PrintWindowSize {
  int width = 800;
  int height = 600;
  bool visible = false;
};

// Whether PELLACREST_PRINT_PDF_WINDOW is exactly "hidden". Linux builds no PDF window, so the
// answer only feeds print_window_size.
bool print_pdf_window_hidden();
PrintWindowSize print_window_size(receiver::PrintKind kind, bool pdf_window_hidden);

// Every byte but A-Z a-z 0-9 ! ' ( ) * - . _ ~ as "%XX".
std::string print_percent_encode(std::string_view bytes);
// The path without a leading "\\?\".
std::string strip_verbatim_prefix(std::string_view path);
// "v=1&kind=<kind>&path=<encoded path>"
std::string print_page_fragment(receiver::PrintKind kind, std::string_view path);
// "wpnav1", "wpnav2", ... (process-wide).
std::string print_nav_nonce();
// "print-1", "print-2", ... (process-wide).
std::string print_window_label();
// The print page with the marker query and the fragment; "non_utf8_path" for a path that is
// not valid UTF-8.
std::expected<std::string, std::string> print_page_url(receiver::PrintKind kind, const std::filesystem::path& file,
                                                       std::string_view nonce);
// The asset-protocol address of a file; an error for a path that is not valid UTF-8.
std::expected<std::string, std::string> asset_protocol_url(const std::filesystem::path& file);
// "about:blank" and the app and asset scheme origins followed by "/". The framework serves
// each scheme in one form only, so the http and https pseudo-host forms have no counterpart.
bool is_app_origin(std::string_view url);

enum class PrintProbe { pending, ready, failed };
// The probe's JSON string answer: a non-empty error is failed, else ready "true" is ready.
PrintProbe parse_print_probe(std::string_view json);

struct PagePrintLimits {
  std::chrono::milliseconds navigation{60000};
  std::chrono::milliseconds probe_answer{3000};
  std::chrono::milliseconds probing{60000};
  std::chrono::milliseconds probe_interval{100};
  std::chrono::milliseconds page_dialog{600000};
  std::chrono::milliseconds pdf_dialog_open{5000};
  std::chrono::milliseconds pdf_dialog{600000};
  std::chrono::milliseconds silent{180000};
};

class PagePrintBackend final : public receiver::PrintBackend {
 public:
  // Text files go under print_temp_base(app_data_folder). The page reads every file through the
  // asset protocol, so the app's AssetScope must grant that print folder (made by
  // make_print_temp_folder) and the save folder. The app must outlive the backend.
  PagePrintBackend(platform::desktop::GtkApp& app, std::filesystem::path app_data_folder,
                   PagePrintLimits limits = {});

  receiver::PrintOutcome print(const receiver::PrintJob& job, const receiver::PrintTarget& target) override;
  void cancel() override;

 private:
  receiver::PrintOutcome print_page(const receiver::PrintJob& job, const receiver::PrintTarget& target);
  receiver::PrintOutcome print_pdf(const receiver::PrintJob& job, const receiver::PrintTarget& target);

  platform::desktop::GtkApp& app_;
  std::filesystem::path app_data_folder_;
  PagePrintLimits limits_;
  std::atomic<bool> cancelled_{false};
};

// A PDF as a CUPS job of its own (application/pdf); printed once the scheduler accepted it,
// "printer_unavailable" for a missing or refusing queue, else "failed"; "timeout" after the
// limit or once `stop` is set (the call under way ends then, within a fraction of a second).
receiver::PrintOutcome print_pdf_to_cups(const std::string& printer, const std::filesystem::path& file,
                                         const std::string& title, std::chrono::milliseconds limit,
                                         const std::atomic<bool>* stop = nullptr);

}  // namespace pellacrest::app
