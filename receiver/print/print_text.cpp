/*
 * Turns the text of a job into a wrapped temporary file and hands it out as a PrintFile that
 * deletes it at the end of its life. PrintFile::prepare passes PDF and image files through
 * untouched; other kinds get their text from the job or its file, have it wrapped, and are written
 * into a private folder. That folder is opened once, checked through its descriptor, and the new
 * file is created relative to the same descriptor, so this order must be kept.
 */
#include "receiver/print/print_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/random.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTicketWidth = 40;
constexpr std::size_t kTextWidth = 80;

std::unexpected<std::string> temp_failed() { return std::unexpected(std::string("temp_failed")); }

void trim_space_set_end(std::u16string& line) {
  while (!line.empty() && core::in_pathfit_space_set(line.back())) line.pop_back();
}

// Appends at least one line to out, even for empty input, so blank lines survive. With width 40, a
// line of 45 units whose last space is at index 40 gives a head of 40 units, drops the space and
// leaves 4 units. Without a space to cut at, the head is exactly 40 units.
void wrap_line(std::u16string line, std::size_t width, std::vector<std::u16string>& out) {
  trim_space_set_end(line);
  while (line.size() > width) {
    std::size_t cut = width;
    // Starts at width itself, since a space just past the limit still lets a full-width head
    // stand. It stops at 1 so that each round takes at least one unit off the line and the outer
    // loop ends.
    for (std::size_t pos = width; pos >= 1; --pos) {
      if (line[pos] == u' ') {
        cut = pos;
        break;
      }
    }
    std::u16string head = line.substr(0, cut);
    // The cut may follow further spaces, which would otherwise end the printed line.
    trim_space_set_end(head);
    out.push_back(std::move(head));
    std::size_t rest = cut;
    while (rest < line.size() && line[rest] == u' ') ++rest;
    line.erase(0, rest);
  }
  out.push_back(std::move(line));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left with -1, so the descriptor is closed once only.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// base/"pellacrest-print", made 0700 when missing, opened and checked through the opened folder
// so that it cannot be swapped between check and use; -1 when it is not a private folder of ours.
Fd open_print_temp_folder(const fs::path& base) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return Fd(-1);
  fs::path dir = base / kPrintTempFolder;
  // An existing folder is accepted here because the checks below judge it just like a new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fd(-1);
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (dir_fd.get() < 0 || ::fstat(dir_fd.get(), &st) != 0) return Fd(-1);
  // No permission bit for group or others may be set: mode 0700 masked with 077 gives 0 and
  // passes, while 0750 gives 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return Fd(-1);
  return dir_fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the bytes, so the loop goes on with what is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  // O_NONBLOCK lets the open return even for a FIFO, which the regular-file check then refuses.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(std::string("load_failed"));
  // The buffer size is the limit: what lies beyond it in a longer file is not read, and this is no
  // error.
  std::string out(kPrintTextMaxBytes, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("load_failed"));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  // The limit may cut a character in half, so the bytes are made valid only after reading.
  return core::to_valid_utf8(out);
}

}  // namespace

// Line ends and tabs are replaced before wrapping, so a tab counts as four units towards the
// width.
std::string wrap_print_text(std::string_view text, PrintKind kind) {
  std::size_t width = kind == PrintKind::ticket ? kTicketWidth : kTextWidth;
  std::u16string units = core::to_utf16(text);
  std::u16string flat;
  flat.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t c = units[i];
    if (c == u'\r') {
      // Skips the line feed of a CR LF pair, which would otherwise add an empty line.
      if (i + 1 < units.size() && units[i + 1] == u'\n') ++i;
      flat.push_back(u'\n');
    } else if (c == u'\t') {
      flat.append(u"    ");
    } else {
      flat.push_back(c);
    }
  }
  std::vector<std::u16string> lines;
  std::size_t start = 0;
  // Text with n line feeds gives n + 1 pieces: "a\n" becomes "a" and an empty line, and joining
  // them restores the final line feed.
  for (;;) {
    std::size_t end = flat.find(u'\n', start);
    wrap_line(flat.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start), width, lines);
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  std::u16string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back(u'\n');
    joined += lines[i];
  }
  return core::from_utf16_lossy(joined);
}

fs::path print_temp_base(const fs::path& app_data_folder) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value falls through to the application data folder.
  if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime);
  return app_data_folder;
}

std::expected<fs::path, std::string> make_print_temp_folder(const fs::path& base) {
  Fd dir_fd = open_print_temp_folder(base);
  if (dir_fd.get() < 0) return temp_failed();
  return base / kPrintTempFolder;
}

std::expected<fs::path, std::string> write_print_text_file(const fs::path& base, std::string_view text,
                                                           PrintKind kind) {
  Fd dir_fd = open_print_temp_folder(base);
  if (dir_fd.get() < 0) return temp_failed();
  fs::path dir = base / kPrintTempFolder;

  std::array<std::uint8_t, 8> random{};
  if (!core::try_random_fill(random)) return temp_failed();
  std::string name = core::hex_encode_8(random) + ".txt";
  // Created relative to the checked descriptor, not by path, so it lands in the folder that passed
  // the checks. O_EXCL makes a name already in use a failure instead of an overwrite.
  Fd file(::openat(dir_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return temp_failed();
  // A partly written file is removed here, since no PrintFile exists yet to do it.
  if (!write_all(file.get(), wrap_print_text(text, kind))) {
    ::unlinkat(dir_fd.get(), name.c_str(), 0);
    return temp_failed();
  }
  return dir / name;
}

std::expected<PrintFile, std::string> PrintFile::prepare(const PrintJob& job, const fs::path& temp_base) {
  if (job.kind == PrintKind::pdf || job.kind == PrintKind::image) {
    if (!job.file) return std::unexpected(std::string("no_file"));
    return PrintFile(*job.file, false);
  }
  std::string text;
  if (job.text) {
    text = *job.text;
  } else if (job.file) {
    auto read = read_text_file(*job.file);
    if (!read) return std::unexpected(read.error());
    text = std::move(*read);
  }
  // A job with neither text nor file arrives here with an empty text and still gets a file.
  auto path = write_print_text_file(temp_base, text, job.kind);
  if (!path) return std::unexpected(path.error());
  return PrintFile(std::move(*path), true);
}

// Clearing the flag in the source leaves one holder to delete the file; otherwise the moved-from
// object could remove it before it is printed.
PrintFile::PrintFile(PrintFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, false)) {}

PrintFile::~PrintFile() {
  // The job's own PDF or image file must never be deleted.
  if (!temporary_) return;
  std::error_code ec;
  fs::remove(path_, ec);  // a failure to delete is ignored
}

}  // namespace pellacrest::receiver
