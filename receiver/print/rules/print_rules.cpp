/*
 * Decides whether a received file may be printed, and as which kind. print_check_file is the full
 * path: it refuses blocked files, settles the kind from the name and the declared MIME type,
 * checks the location first lexically and then with links resolved, and only then opens the file.
 * The kind found from the name is the one that the first bytes and the size limit are checked
 * against. The PDF scan and the content type lookup are separate calls that print_check_file does
 * not make.
 */
#include "receiver/print/rules/print_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "receiver/pathfit/pathfit.hpp"
#include "receiver/types/sidecar.hpp"
#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

constexpr std::size_t kSidecarMaxBytes = 1 << 20;

struct ExtensionRow {
  std::array<std::string_view, 6> extensions;
  PrintKind kind;
  std::array<std::string_view, 7> mimes;
};

// The extensions are in lower case without a dot, and none stands in two rows, so the first row
// that lists one decides.
constexpr std::array<ExtensionRow, 3> kExtensionTable = {{
    {{"pdf"}, PrintKind::pdf, {"application/pdf", "application/x-pdf"}},
    {{"jpg", "jpeg", "png", "gif", "webp", "bmp"},
     PrintKind::image,
     {"image/jpeg", "image/jpg", "image/png", "image/gif", "image/webp", "image/bmp", "image/x-ms-bmp"}},
    {{"txt", "text", "log", "csv", "md"},
     PrintKind::text,
     {"text/plain", "text/csv", "text/markdown", "text/x-markdown", "application/vnd.ms-excel"}},
}};

// The table's unused places are empty views, so an empty value is refused first. Without that, a
// name with no extension would match the padding of the pdf row.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  return !value.empty() && std::find(list.begin(), list.end(), value) != list.end();
}

// Drops parameters, outer spaces and case: "Text/Plain; charset=utf-8" becomes "text/plain". No
// type becomes empty text, which counts as generic.
std::string normalize_mime(std::optional<std::string_view> mime) {
  if (!mime) return {};
  return core::to_lower_full(core::print_rules_trim_spaces(core::str_split_first(*mime, U';')));
}

// These types say nothing about the content, so the name alone then decides the kind.
bool is_generic_mime(std::string_view mime) {
  return mime.empty() || mime == "application/octet-stream" || mime == "binary/octet-stream";
}

// False for empty text, so "order-.txt" is not a ticket.
bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "order", "handover", then nothing, "-" and digits, or " (" digits ")".
bool is_ticket_stem(std::string_view stem) {
  for (std::string_view word : {"order"sv, "handover"sv}) {
    if (!stem.starts_with(word)) continue;
    std::string_view rest = stem.substr(word.size());
    if (rest.empty()) return true;
    if (rest.front() == '-' && all_ascii_digits(rest.substr(1))) return true;
    // For "order (12)" the rest is " (12)", 5 bytes long, and the digits are the 2 bytes from
    // position 2.
    if (rest.starts_with(" (") && rest.ends_with(")") && rest.size() > 3 &&
        all_ascii_digits(rest.substr(2, rest.size() - 3)))
      return true;
  }
  return false;
}

// Takes either slash as a separator and drops trailing ones: "in\Order-7.TXT" gives "order-7.txt".
std::string ticket_base_name(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::size_t slash = text.rfind('/');
  if (slash != std::string::npos) text.erase(0, slash + 1);
  return core::to_lower_full(text);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Bytes that end a PDF name: white space and the delimiters.
bool ends_pdf_name(char c) {
  return c == 0 || core::is_ascii_white_space(c) || "()<>[]{}/%"sv.find(c) != std::string_view::npos;
}

// The bytes with every "#hh" escape inside a name replaced by its byte.
std::string decode_pdf_names(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool in_name = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '/') {
      in_name = true;
    } else if (in_name && ends_pdf_name(c)) {
      in_name = false;
    } else if (in_name && c == '#' && i + 2 < bytes.size() && core::is_hex_digit(bytes[i + 1]) && core::is_hex_digit(bytes[i + 2])) {
      // For "#53" this is 5 * 16 + 3 = 83, the letter S. The byte is copied without being
      // examined, so a decoded slash or delimiter neither starts nor ends a name.
      out.push_back(static_cast<char>(core::hex_digit_value(bytes[i + 1]) * 16 +
                                      core::hex_digit_value(bytes[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// The token occurs where the byte after it is not an ASCII letter, or at the very end.
bool has_token(std::string_view data, std::string_view token) {
  // After a miss the search goes on one byte later: in "/JSON /JS 5" the first hit of "/JS" is
  // followed by O, the second by a space, and the second counts.
  for (std::size_t at = data.find(token); at != std::string_view::npos; at = data.find(token, at + 1)) {
    std::size_t after = at + token.size();
    if (after == data.size() || !is_ascii_letter(data[after])) return true;
  }
  return false;
}

// Valid UTF-8, except that a sequence cut off by the end of the sample is allowed.
bool valid_utf8_sample(std::string_view sample) {
  std::size_t i = 0;
  while (i < sample.size()) {
    i = core::ascii_run_end(sample, i);
    if (i >= sample.size()) break;
    auto d = core::decode_utf8(sample.substr(i));
    if (!d->valid) {
      // Bytes C2 to F4 can start a longer sequence. If the last byte of a 512-byte sample is C3, i
      // is 511 and the incomplete part reaches the end, so the sample passes; a C3 followed by a
      // space fails.
      auto lead = static_cast<unsigned char>(sample[i]);
      return i + d->length == sample.size() && lead >= 0xC2 && lead <= 0xF4;
    }
    i += d->length;
  }
  return true;
}

bool starts_with_bytes(std::string_view head, std::string_view magic) { return head.starts_with(magic); }

// Neither mark contains a zero byte, so a view made from the plain literal has its full length.
constexpr std::string_view kJpeg = "\xFF\xD8\xFF";
constexpr std::string_view kPng = "\x89PNG\r\n\x1A\n";

// Four size bytes stand between the two marks, hence position 8.
bool is_webp(std::string_view head) { return head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP"; }

// Opens a regular file for reading without blocking on a FIFO or a device in its place.
int open_regular(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  // Checked on the open descriptor, so the answer is about the very file that is read afterwards.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Owns one descriptor and closes it once. Copying is barred because two owners would close the
// same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `count` bytes at `offset`, looping over short reads; none on a failure.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, out.data() + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // End of file: the result is then shorter than count, which is not a failure.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// A sidecar, when given, replaces the request's own MIME type. If it cannot be opened, is too
// large or does not parse, there is no type, which print_rules_printable treats as generic, so the
// name alone decides.
std::optional<std::string> declared_mime_of(const PrintRequest& request) {
  if (!request.sidecar) return request.mime;
  int raw = open_regular(*request.sidecar);
  if (raw < 0) return std::nullopt;
  Fd fd(raw);
  // One byte more than the limit is asked for: 1048577 bytes back mean too large, while exactly
  // 1048576 are accepted.
  auto bytes = read_at(fd.get(), 0, kSidecarMaxBytes + 1);
  if (!bytes || bytes->size() > kSidecarMaxBytes) return std::nullopt;
  auto sidecar = sidecar_from_bytes(*bytes);
  if (!sidecar) return std::nullopt;
  return sidecar->file.mime;
}

}  // namespace

std::string_view print_kind_name(PrintKind kind) {
  switch (kind) {
    case PrintKind::pdf: return "pdf";
    case PrintKind::image: return "image";
    case PrintKind::text: return "text";
    case PrintKind::ticket: return "ticket";
  }
  return "text";
}

bool print_name_is_risky(std::string_view name) {
  return pathfit_has_reordering(name) || pathfit_padding_count(name) >= 5 ||
         pathfit_is_risky_extension(pathfit_extension(name)) ||
         pathfit_is_risky_extension(pathfit_inner_extension(name));
}

std::optional<PrintKind> print_rules_printable(std::string_view name, std::optional<std::string_view> mime) {
  if (print_name_is_risky(name)) return std::nullopt;
  std::string declared = normalize_mime(mime);
  bool generic = is_generic_mime(declared);

  std::string base = ticket_base_name(name);
  // Tickets are tried before the table, since "txt" is a text extension too. A ticket name with an
  // unfitting type is refused and does not fall back to text: "order.txt" declared as "text/csv"
  // gives none, while "notes.txt" with that type is text.
  if (std::string_view(base).ends_with(".txt") &&
      is_ticket_stem(std::string_view(base).substr(0, base.size() - 4))) {
    if (generic || declared == "text/plain") return PrintKind::ticket;
    return std::nullopt;
  }

  std::string ext = pathfit_extension(name);
  for (const ExtensionRow& row : kExtensionTable) {
    if (!listed(row.extensions, ext)) continue;
    if (generic || listed(row.mimes, declared)) return row.kind;
    return std::nullopt;
  }
  return std::nullopt;
}

bool print_sniff_content(PrintKind kind, std::string_view head) {
  switch (kind) {
    case PrintKind::pdf:
      return head.starts_with("%PDF-");
    // The bytes need not fit the file's own extension: PNG data under a .jpg name still fits the
    // image kind.
    case PrintKind::image:
      return starts_with_bytes(head, kJpeg) || starts_with_bytes(head, kPng) || head.starts_with("GIF8") ||
             is_webp(head) || (head.starts_with("BM") && head.size() >= 15);
    case PrintKind::text:
    case PrintKind::ticket: {
      if (head.find('\0') != std::string_view::npos) return false;
      std::string_view body = head;
      // A byte order mark is skipped so that the refused starts are also found behind it: "%!"
      // opens PostScript, ESC and "@PJL" open printer commands. An empty file passes as text.
      if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
      if (body.starts_with("%!") || body.starts_with("\x1B") || body.starts_with("@PJL")) return false;
      return valid_utf8_sample(head);
    }
  }
  return false;
}

bool print_path_inside(const fs::path& folder, const fs::path& path) {
  fs::path f = pathfit_absolute(folder);
  fs::path p = pathfit_absolute(path);
  if (f == p || !pathfit_is_within(f, p)) return false;
  auto below = p.begin();
  // Steps past as many components as the folder has. For "/srv/in" and "/srv/in/..x/a" that is
  // three, which leaves "..x" as the first one below, and the path is refused.
  for (auto it = f.begin(); it != f.end(); ++it) ++below;
  if (below == p.end()) return false;
  return !core::to_valid_utf8(below->native()).starts_with("..");
}

std::variant<PrintJob, PrintRefusal> print_check_file(const PrintRequest& request, const fs::path& save_folder) {
  if (request.blocked) return PrintRefusal::blocked;
  for (const fs::path& part : request.path) {
    if (part == "_blocked") return PrintRefusal::blocked;
  }
  std::optional<std::string> mime = declared_mime_of(request);
  auto kind = print_rules_printable(request.name, mime ? std::optional<std::string_view>(*mime) : std::nullopt);
  if (!kind) return PrintRefusal::not_printable;
  if (!print_path_inside(save_folder, request.path)) return PrintRefusal::outside_save_folder;

  std::error_code ec;
  fs::path folder = fs::canonical(save_folder, ec);
  if (ec) return PrintRefusal::read_failed;
  fs::path file = fs::canonical(request.path, ec);
  if (ec) return PrintRefusal::read_failed;
  // The first check saw only the text of the paths. With links resolved, a link inside the folder
  // that points elsewhere is refused here.
  if (!print_path_inside(folder, file)) return PrintRefusal::outside_save_folder;

  int raw = open_regular(file);
  if (raw < 0) return PrintRefusal::read_failed;
  Fd fd(raw);
  std::string head(kPrintSniffBytes, '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return PrintRefusal::read_failed;
  head.resize(static_cast<std::size_t>(n));
  if (!print_sniff_content(*kind, head)) return PrintRefusal::content_mismatch;

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PrintRefusal::read_failed;
  // 65536 bytes are accepted and 65537 refused. PDFs and images have no size limit here.
  if ((*kind == PrintKind::text || *kind == PrintKind::ticket) &&
      static_cast<std::uint64_t>(st.st_size) > kPrintTextMaxBytes)
    return PrintRefusal::too_large;
  return PrintJob{.name = request.name, .file = std::move(file), .text = std::nullopt, .kind = *kind};
}

PdfScan pdf_file_has_active_content(const fs::path& path) {
  int raw = open_regular(path);
  if (raw < 0) return PdfScan::read_failed;
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PdfScan::read_failed;
  auto size = static_cast<std::uint64_t>(st.st_size);
  auto head = read_at(fd.get(), 0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kPdfScanWindow)));
  if (!head) return PdfScan::read_failed;
  // Up to 262144 bytes the head is the whole file. For 300000 bytes the tail starts at 37856 and
  // overlaps the head, which does not matter because only the presence of a token is asked.
  if (size > kPdfScanWindow) {
    auto tail = read_at(fd.get(), size - kPdfScanWindow, kPdfScanWindow);
    if (!tail) return PdfScan::read_failed;
    *head += *tail;
  }
  return pdf_has_active_content(*head) ? PdfScan::yes : PdfScan::no;
}

bool pdf_has_active_content(std::string_view bytes) {
  std::string data = decode_pdf_names(bytes);
  return data.find("/JavaScript") != std::string::npos || has_token(data, "/JS") || has_token(data, "/Launch");
}

// Expects a head that print_sniff_content accepted for this kind: an image that matches no other
// mark is named BMP. Text, tickets and PDFs are answered from the kind alone.
std::string_view sniff_printable_type(PrintKind kind, std::string_view head) {
  switch (kind) {
    case PrintKind::text:
    case PrintKind::ticket: return "text/plain";
    case PrintKind::pdf: return "application/pdf";
    case PrintKind::image: break;
  }
  if (starts_with_bytes(head, kJpeg)) return "image/jpeg";
  if (starts_with_bytes(head, kPng)) return "image/png";
  if (head.starts_with("GIF8")) return "image/gif";
  if (head.size() >= 12 && head.starts_with("RIFF")) return is_webp(head) ? "image/webp" : "image/bmp";
  return "image/bmp";
}

}  // namespace pellacrest::receiver
