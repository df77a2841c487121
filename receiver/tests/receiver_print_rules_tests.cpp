// Print rules: kinds by name and declared type, risky names, content sniffing, the place and
// size checks of a file on disk, the PDF active-content scan and the print command's type.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/print/rules/print_rules.hpp"
#include "receiver/types/sidecar.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using TempDir = ::pellacrest::test::TempDir;

// Creates the parent folders first, so tests can name nested paths freely. The temporary stream
// closes at the end of the statement, so size and content are complete for the check that follows.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Shows a refused name as "-", which keeps the case tables to plain strings.
std::string kind_text(std::optional<PrintKind> kind) {
  return kind ? std::string(print_kind_name(*kind)) : std::string("-");
}

TEST(ReceiverPrintRules, KindByNameAndDeclaredType) {
  struct Case {
    std::string name;
    std::optional<std::string> mime;
    std::string kind;
  };
  // A declared type is trimmed, compared without case and cut at the semicolon. It must fit the
  // extension, so order.txt as text/csv is refused, while octet-stream says nothing and leaves the
  // name to decide. "order (3).txt" is a ticket, but "order ().txt" is plain text. Four spaces
  // before the extension pass and five do not, since a long gap can hide the real ending, as can
  // the direction marks.
  const std::vector<Case> cases = {
      {"Report.PDF", std::nullopt, "pdf"},
      {"Report.PDF", "Application/PDF; name=a.pdf", "pdf"},
      {"Report.PDF", " application/x-pdf ", "pdf"},
      {"Report.PDF", "image/png", "-"},
      {"photo.jpeg", "application/octet-stream", "image"},
      {"photo.png", "binary/octet-stream", "image"},
      {"photo.bmp", "image/x-ms-bmp", "image"},
      {"scan.heic", std::nullopt, "-"},
      {"notes.md", "text/markdown", "text"},
      {"sheet.csv", "application/vnd.ms-excel", "text"},
      {"letter.rtf", std::nullopt, "-"},
      {"Order.TXT", std::nullopt, "ticket"},
      {"handover-0042.txt", std::nullopt, "ticket"},
      {"order (3).txt", "text/plain", "ticket"},
      {"C:\\in\\order.txt", std::nullopt, "ticket"},
      {"order-.txt", std::nullopt, "text"},
      {"order (x).txt", std::nullopt, "text"},
      {"order ().txt", std::nullopt, "text"},
      {"order.txt", "text/csv", "-"},
      {"invoice.exe.pdf", std::nullopt, "-"},
      {"order.exe.txt", std::nullopt, "-"},
      {"invoice     .pdf", std::nullopt, "-"},
      {"invoice    .pdf", std::nullopt, "pdf"},
      {"invoice\u202Efdp.exe", std::nullopt, "-"},
      {"invoice\u202E.pdf", std::nullopt, "-"},
      {"a\u061Cb.pdf", std::nullopt, "-"},
      {".pdf", std::nullopt, "-"},
      {"tool.sh", "text/plain", "-"},
  };
  for (const Case& c : cases) {
    // Keeps a missing type apart from an empty one. The view points into the case, which outlives
    // the call.
    auto mime = c.mime ? std::optional<std::string_view>(*c.mime) : std::nullopt;
    EXPECT_EQ(kind_text(print_rules_printable(c.name, mime)), c.kind) << c.name;
  }
}

TEST(ReceiverPrintRules, ContentSniffing) {
  struct Case {
    PrintKind kind;
    std::string head;
    bool ok;
  };
  std::string png = "\x89PNG\r\n\x1A\n";
  // 512 bytes whose last one opens a two-byte character. That is accepted because the rest may
  // follow in the file, whereas "a\xC3(b" has a wrong byte inside and "abc\x80" ends in a
  // continuation byte without a start.
  std::string sample_cut_in_char = std::string(511, 'a') + "\xC3";  // é cut after its first byte
  // Strings with zero bytes need the s suffix, or they would end at the first zero. A RIFF file
  // counts as an image only with WEBP at offset 8, and a bitmap needs more than 14 bytes. Printer
  // languages are refused as text even behind a byte order mark. In the last case the literal is
  // split so that the "e" is not read as part of the hex escape.
  const std::vector<Case> cases = {
      {PrintKind::pdf, "%PDF-1.7\n", true},
      {PrintKind::pdf, "%PDF1", false},
      {PrintKind::image, "\xFF\xD8\xFF\xE0", true},
      {PrintKind::image, png, true},
      {PrintKind::image, "GIF89a", true},
      {PrintKind::image, "RIFF\x10\0\0\0WEBPVP8 "s, true},
      {PrintKind::image, "RIFF\x10\0\0\0WAVE"s, false},
      {PrintKind::image, "BM" + std::string(12, '\0'), false},  // 14 bytes
      {PrintKind::image, "BM" + std::string(13, '\0'), true},   // 15 bytes
      {PrintKind::image, "%PDF-1.7", false},
      {PrintKind::text, "plain text\n", true},
      {PrintKind::text, "", true},
      {PrintKind::text, "a\0b"s, false},
      {PrintKind::text, "%!PS-Adobe", false},
      {PrintKind::text, "\xEF\xBB\xBF%!PS", false},
      {PrintKind::ticket, "\x1B%-12345X", false},
      {PrintKind::ticket, "@PJL ENTER", false},
      {PrintKind::text, sample_cut_in_char, true},
      {PrintKind::text, "a\xC3(b", false},
      {PrintKind::text, "abc\x80", false},
      {PrintKind::text, "\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F" "e", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(print_sniff_content(c.kind, c.head), c.ok) << print_kind_name(c.kind) << " " << c.head;
}

// Names are matched whole: /JSX and /Launchpad pass, while /JS directly followed by a bracket is
// found. Hex escapes in a name are decoded first, so /J#53 is /JS and /L#61unch is /Launch, but
// /Lau#6Fch becomes /Lauoch and is harmless. The /JavaScriptX case is active because of its /AA.
TEST(ReceiverPrintRules, PdfActiveContentTokens) {
  struct Case {
    std::string data;
    bool active;
  };
  const std::vector<Case> cases = {
      {"%PDF-1.4 /Type /Catalog /JSON 1", false},
      {"%PDF-1.4 << /S /Launch", true},
      {"<< /JS (app.alert(1)) >>", true},
      {"<< /JS(app.alert(1)) >>", true},
      {"/AA << /O /JavaScriptX >>", true},
      {"/Launchpad /JSX", false},
      {"/J#53 (x)", true},
      {"/#4Aava#53cript", true},
      {"/L#61unch", true},
      {"/Lau#6Fch", false},
      {"text #53 /J", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pdf_has_active_content(c.data), c.active) << c.data;
}

// Text, tickets and PDFs get their type from the kind alone, so even a PNG head stays text/plain.
// For images the head decides, and whatever is not recognised becomes image/bmp. The bare "RIFF"
// is too short to hold the WEBP marker and must not be read past its end.
TEST(ReceiverPrintRules, CommandContentType) {
  struct Case {
    PrintKind kind;
    std::string head;
    std::string type;
  };
  const std::vector<Case> cases = {
      {PrintKind::text, "\x89PNG", "text/plain"},
      {PrintKind::ticket, "", "text/plain"},
      {PrintKind::pdf, "", "application/pdf"},
      {PrintKind::image, "\xFF\xD8\xFF\xDB", "image/jpeg"},
      {PrintKind::image, "\x89PNG\r\n\x1A\n", "image/png"},
      {PrintKind::image, "GIF87a", "image/gif"},
      {PrintKind::image, "RIFF\0\0\0\0WEBP"s, "image/webp"},
      {PrintKind::image, "RIFF\0\0\0\0WAVE"s, "image/bmp"},
      {PrintKind::image, "RIFF", "image/bmp"},
      {PrintKind::image, "something else", "image/bmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_printable_type(c.kind, c.head), c.type) << c.head;
}

TEST(ReceiverPrintRules, PathInsideIsLexical) {
  struct Case {
    std::string folder, path;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"/save", "/save/2026-03/a.pdf", true},
      {"/save/", "/save/a.pdf", true},
      {"/save", "/save", false},
      {"/save", "/save/.", false},
      {"/save", "/saved/a.pdf", false},
      {"/save", "/save/../etc/passwd", false},
      {"/save", "/save/x/../a.pdf", true},
      {"/save", "/save/..hidden/a.pdf", false},
      {"/save", "/other/a.pdf", false},
  };
  for (const Case& c : cases) EXPECT_EQ(print_path_inside(c.folder, c.path), c.inside) << c.path;
}

class ReceiverPrintCheck : public ::testing::Test {
 protected:
  // The folder sits one level below the temporary one, which leaves room for files that are
  // outside it but still cleaned up.
  fs::path save() const { return dir_.path() / "save"; }
  PrintRequest request(const fs::path& path, std::string name) const {
    return PrintRequest{.path = path, .name = std::move(name)};
  }
  // Flattens the variant into one word: "job:" and the kind when accepted, otherwise the name of
  // the refusal.
  std::string outcome(const PrintRequest& r) const {
    auto checked = print_check_file(r, save());
    if (auto* job = std::get_if<PrintJob>(&checked)) return std::string("job:") + std::string(print_kind_name(job->kind));
    // There is no default branch, so a compiler can warn when a refusal is added and not handled
    // here.
    switch (std::get<PrintRefusal>(checked)) {
      case PrintRefusal::not_printable: return "not_printable";
      case PrintRefusal::outside_save_folder: return "outside_save_folder";
      case PrintRefusal::content_mismatch: return "content_mismatch";
      case PrintRefusal::read_failed: return "read_failed";
      case PrintRefusal::too_large: return "too_large";
      case PrintRefusal::blocked: return "blocked";
    }
    return "?";
  }
  TempDir dir_;
};

TEST_F(ReceiverPrintCheck, RefusalsAndAcceptance) {
  // Exactly at the text limit of 65536 bytes, which is still allowed; the next file is one byte
  // longer.
  write_file(save() / "m" / "limit.txt", std::string(65536, 'a'));
  write_file(save() / "m" / "over.txt", std::string(65537, 'a'));
  write_file(save() / "m" / "_blocked" / "a.pdf", "%PDF-1.4");
  write_file(save() / "m" / "fake.pdf", "GIF89a");
  write_file(save() / "m" / "photo.png", "\x89PNG\r\n\x1A\n....");
  write_file(dir_.path() / "outside" / "secret.txt", "secret");
  // The link's own path lies in the save folder but its target does not, so the check has to
  // follow links before it compares places.
  fs::create_symlink(dir_.path() / "outside" / "secret.txt", save() / "m" / "link.txt");
  fs::path big = save() / "m" / "big.pdf";
  write_file(big, "%PDF-1.7\n");
  // Grows the file to 10 MiB without writing the data. The 65536-byte limit does not apply to a
  // PDF.
  fs::resize_file(big, 10 * 1024 * 1024);
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo((save() / "m" / "pipe.txt").c_str(), 0600), 0);

  struct Case {
    PrintRequest request;
    std::string want;
  };
  // Differs from the accepted photo in the flag alone, so the refusal can have no other cause.
  PrintRequest flagged = request(save() / "m" / "photo.png", "photo.png");
  flagged.blocked = true;
  // The kind comes from the request's name, not from the file's: photo.png asked for as photo.exe
  // is not printable. A folder called _blocked in the path refuses like the flag does.
  const std::vector<Case> cases = {
      {request(save() / "m" / "limit.txt", "limit.txt"), "job:text"},
      {request(save() / "m" / "over.txt", "over.txt"), "too_large"},
      {request(save() / "m" / "big.pdf", "big.pdf"), "job:pdf"},
      {request(save() / "m" / "photo.png", "photo.png"), "job:image"},
      {flagged, "blocked"},
      {request(save() / "m" / "_blocked" / "a.pdf", "a.pdf"), "blocked"},
      {request(save() / "m" / "fake.pdf", "fake.pdf"), "content_mismatch"},
      {request(save() / "m" / "photo.png", "photo.exe"), "not_printable"},
      {request(save(), "save.pdf"), "outside_save_folder"},
      {request(dir_.path() / "outside" / "secret.txt", "secret.txt"), "outside_save_folder"},
      {request(save() / "m" / "link.txt", "link.txt"), "outside_save_folder"},
      {request(save() / "m" / "missing.pdf", "missing.pdf"), "read_failed"},
      {request(save() / "m" / "pipe.txt", "pipe.txt"), "read_failed"},  // never blocks on a FIFO
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.request), c.want) << c.request.path;

  auto checked = print_check_file(request(save() / "m" / ".." / "m" / "photo.png", "photo.png"), save());
  ASSERT_TRUE(std::holds_alternative<PrintJob>(checked));
  // The job carries the resolved path, not the one with "..", so later steps use the file that was
  // checked. The name stays as requested.
  EXPECT_EQ(std::get<PrintJob>(checked).file, fs::canonical(save() / "m" / "photo.png"));
  EXPECT_EQ(std::get<PrintJob>(checked).name, "photo.png");
}

TEST_F(ReceiverPrintCheck, DeclaredTypeComesFromTheSidecar) {
  write_file(save() / "m" / "photo.png", "\x89PNG\r\n\x1A\n....");
  Sidecar sidecar;
  sidecar.xfer = "x1";
  sidecar.file.name = "photo.png";
  // Contradicts both the file's name and the request's type, so the result shows which of the
  // declared types was used.
  sidecar.file.mime = "application/pdf";
  write_file(save() / "m" / "photo.png.pellacrest.json", sidecar_serialize(sidecar));
  write_file(save() / "m" / "broken.pellacrest.json", "{not json");

  PrintRequest r = request(save() / "m" / "photo.png", "photo.png");
  r.mime = "image/png";
  r.sidecar = save() / "m" / "photo.png.pellacrest.json";
  EXPECT_EQ(outcome(r), "not_printable");  // the sidecar's type wins over the request's
  r.sidecar = save() / "m" / "broken.pellacrest.json";
  EXPECT_EQ(outcome(r), "job:image");  // unreadable sidecar: no declared type
  r.sidecar.reset();
  // Without a sidecar the request's own type counts, and text/plain does not fit a .png name.
  r.mime = "text/plain";
  EXPECT_EQ(outcome(r), "not_printable");
}

TEST_F(ReceiverPrintCheck, PdfScanReadsHeadAndTail) {
  // 256 KiB, the size assumed for both the head and the tail that are scanned.
  constexpr std::size_t kWindow = 262144;
  fs::path small = dir_.path() / "small.pdf";
  write_file(small, "%PDF-1.4 ... /Launch");
  fs::path middle = dir_.path() / "middle.pdf";
  // Places the token exactly between the two windows. The file has 8 + 262144 + 11 + 262144 =
  // 524307 bytes, the token covers offsets 262152 to 262162, the head ends before 262144 and the
  // tail starts at 262163.
  write_file(middle, "%PDF-1.4" + std::string(kWindow, ' ') + "/JavaScript" + std::string(kWindow, ' '));
  fs::path tail = dir_.path() / "tail.pdf";
  // The token is far behind the head window but within the last bytes, so only the tail read can
  // find it.
  write_file(tail, "%PDF-1.4" + std::string(3 * kWindow, ' ') + "/JS (x)");

  EXPECT_EQ(pdf_file_has_active_content(small), PdfScan::yes);
  // Pins the limit of the scan: content between the windows goes unseen and the answer is no.
  EXPECT_EQ(pdf_file_has_active_content(middle), PdfScan::no);
  EXPECT_EQ(pdf_file_has_active_content(tail), PdfScan::yes);
  // A file that cannot be opened has its own answer, so a caller cannot mistake it for one without
  // active content.
  EXPECT_EQ(pdf_file_has_active_content(dir_.path() / "none.pdf"), PdfScan::read_failed);
}

}  // namespace
}  // namespace pellacrest::receiver
