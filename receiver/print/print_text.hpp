// The temporary text file that both print backends print text and tickets from: the wrapping
// of the text and the private folder "pellacrest-print" the file lives in.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "receiver/print/rules/print_rules.hpp"

namespace pellacrest::receiver {

inline constexpr std::string_view kPrintTempFolder = "pellacrest-print";

// Line ends made LF, tabs four spaces, trailing spaces removed, lines wrapped at 40 UTF-16
// units for a ticket and 80 for the other kinds (at the last space within the width, else hard).
std::string wrap_print_text(std::string_view text, PrintKind kind);

// The folder the temporary folder goes under: $XDG_RUNTIME_DIR when it is set to an absolute
// path, else the application data folder. Shared /tmp is never used: another user could
// take the fixed folder name there first.
std::filesystem::path print_temp_base(const std::filesystem::path& app_data_folder);

// Makes base/"pellacrest-print" when missing and checks it as write_print_text_file does, so
// that start-up can grant the folder to the asset protocol before the first text is written.
// Failure: "temp_failed".
std::expected<std::filesystem::path, std::string> make_print_temp_folder(const std::filesystem::path& base);

// Writes the wrapped text to base/"pellacrest-print"/<16 hex digits>.txt. The folder is made
// 0700 and refused when it is a link, belongs to someone else or is open to others; the file
// is created new (never through a link) with mode 0600. Failure: "temp_failed".
std::expected<std::filesystem::path, std::string> write_print_text_file(const std::filesystem::path& base,
                                                                        std::string_view text, PrintKind kind);

// The file to print for a job: for text and ticket jobs a new temporary file (from the job's
// text, else its file read as at most 65536 bytes of lossy UTF-8, else empty), which the
// holder removes when it goes; for pdf and image jobs the job's file. Failures: "load_failed",
// "temp_failed", "no_file".
class PrintFile {
 public:
  static std::expected<PrintFile, std::string> prepare(const PrintJob& job, const std::filesystem::path& temp_base);
  PrintFile(PrintFile&& other) noexcept;
  PrintFile& operator=(PrintFile&&) = delete;
  PrintFile(const PrintFile&) = delete;
  ~PrintFile();

  const std::filesystem::path& path() const { return path_; }
  bool temporary() const { return temporary_; }

 private:
  PrintFile(std::filesystem::path path, bool temporary) : path_(std::move(path)), temporary_(temporary) {}
  std::filesystem::path path_;
  bool temporary_ = false;
};

}  // namespace pellacrest::receiver
