// Whether a received file may be printed and as what, the check of the file on disk before it
// is queued, the scan for PDFs with active content, and the content type a print command is
// given. Pure computation on names, paths and bytes, except what the file check and the PDF
// scan read from disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pellacrest::receiver {

enum class PrintKind : std::uint8_t { pdf = 0, image = 1, text = 2, ticket = 3 };

// "pdf", "image", "text", "ticket": the names of print events and of the print page address.
std::string_view print_kind_name(PrintKind kind);

// What the receiver hands over to print one finished file.
struct PrintRequest {
  std::filesystem::path path{};
  std::string name{};
  std::optional<std::string> mime{};
  std::optional<std::filesystem::path> sidecar{};
  bool blocked = false;
};

// One job of the print queue; a test job has no file.
struct PrintJob {
  std::string name{};
  std::optional<std::filesystem::path> file{};
  std::optional<std::string> text{};
  PrintKind kind = PrintKind::text;
  bool operator==(const PrintJob&) const = default;
};

enum class PrintRefusal { not_printable, outside_save_folder, content_mismatch, read_failed, too_large, blocked };

inline constexpr std::size_t kPrintSniffBytes = 512;
inline constexpr std::uint64_t kPrintTextMaxBytes = 65536;
inline constexpr std::size_t kPdfScanWindow = 262144;

// The kind of a file by its name and declared MIME type; none when it is not printable.
std::optional<PrintKind> print_rules_printable(std::string_view name, std::optional<std::string_view> mime);
// True for names that are never printed: reordering characters, a padded extension, a risky
// extension or a risky inner extension ("order.exe.txt").
bool print_name_is_risky(std::string_view name);
// Whether the first bytes of a file fit its kind.
bool print_sniff_content(PrintKind kind, std::string_view head);
// Lexically (nothing resolved on disk): the path lies below the folder, is not the folder
// itself, and its first component below the folder does not begin with "..".
bool print_path_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// The accepted job carries the display name, the canonical path and the kind.
std::variant<PrintJob, PrintRefusal> print_check_file(const PrintRequest& request,
                                                      const std::filesystem::path& save_folder);

enum class PdfScan { no, yes, read_failed };
// Scans the first and the last 256 KiB of the file.
PdfScan pdf_file_has_active_content(const std::filesystem::path& path);
// "/JavaScript" anywhere; "/JS" and "/Launch" when not followed by an ASCII letter. Names are
// compared after their "#hh" escapes are decoded, so "/J#53" counts as "/JS".
bool pdf_has_active_content(std::string_view bytes);

// The MIME type given to a print command ("text/plain", "application/pdf", "image/png", ...).
std::string_view sniff_printable_type(PrintKind kind, std::string_view head);

}  // namespace pellacrest::receiver
