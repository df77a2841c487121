/*
 * Recognises links with the application's URL schemes, passes them on, and registers the program
 * as their handler on the desktop. Links on the first start are kept in DeepLinks, while those
 * forwarded later become an event. Registration writes the desktop entry first and then edits
 * mimeapps.list, so the list does not name an entry that failed to be written. The list edit
 * itself is a pure text function, apart from the reading and writing.
 */
#include "platform/desktop/deep_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <expected>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/atomic_file.hpp"
#include "platform/xdg/desktop_entry.hpp"

namespace pellacrest::platform::desktop {

namespace fs = std::filesystem;

namespace {

// install_deep_links and deep_links must use the same key, or the lookup misses the stored object.
constexpr std::string_view kStateKey = "deep-link";
constexpr std::string_view kDefaultsGroup = "[Default Applications]";
// mimeapps.list is a short list of lines; anything larger is not ours to rewrite.
constexpr std::size_t kMimeappsLimit = 1024 * 1024;

// Follows the URI rule for schemes: a letter first, then letters, digits, plus, minus or dot.
bool scheme_char(char c, bool first) {
  bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string handler_key(std::string_view scheme) { return fmt::format("x-scheme-handler/{}", scheme); }

// The whole file, none when it does not exist; an error when it exists but cannot be read
// whole, so that no line of it is lost by a rewrite.
std::expected<std::optional<std::string>, std::string> read_text(const fs::path& path) {
  // Nonblocking mode keeps the open from hanging on a FIFO without a writer; the regular-file
  // check below then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(fmt::format("cannot read {}: {}", path.native(), std::strerror(errno)));
  }
  std::string out;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::array<char, 8192> buf{};
  while (ok) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file and means success; a negative count is a read error, and the
      // partial text must not be used.
      ok = n == 0;
      break;
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
    // The size is checked after each block, so at most one block beyond the limit is held before
    // the read fails.
    ok = out.size() <= kMimeappsLimit;
  }
  ::close(fd);
  if (!ok) return std::unexpected(fmt::format("cannot read {} whole", path.native()));
  return std::optional<std::string>(std::move(out));
}

// Returns the error text, so none means success; register_link_schemes passes this result straight
// on.
std::optional<std::string> write_text(const fs::path& path, std::string_view text) {
  auto written = core::write_file_atomic(path, core::as_bytes(text));
  if (written) return std::nullopt;
  return fmt::format("cannot write {}: {} ({})", path.native(), written.error().code,
                     std::strerror(written.error().os_error));
}

}  // namespace

bool is_link_of(std::string_view text, std::span<const std::string> schemes) {
  std::size_t colon = text.find(':');
  // Without a colon, or with nothing before it, there is no scheme, so plain paths and options are
  // turned down.
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!scheme_char(text[i], i == 0)) return false;
  }
  // Only the text's scheme is lowered, so the configured schemes must already be lower case:
  // "MyApp:open" matches "myapp" but not "MyApp".
  std::string scheme = core::ascii_lower(text.substr(0, colon));
  for (const auto& s : schemes) {
    if (s == scheme) return true;
  }
  return false;
}

DeepLinks::DeepLinks(std::vector<std::string> schemes, std::span<const std::string> argv)
    : schemes_(std::move(schemes)) {
  // Index 0 is the program's own name and is skipped.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (is_link_of(argv[i], schemes_)) start_links_.push_back(argv[i]);
  }
}

bool DeepLinks::handle_forwarded(App& app, std::span<const std::string> args) const {
  // Exactly a program name and one link are accepted. False leaves any other argument list to the
  // caller, with no event sent.
  if (args.size() != 2 || !is_link_of(args[1], schemes_)) return false;
  app.emit(kDeepLinkNewUrlEvent, Json::array({args[1]}));
  return true;
}

void install_deep_links(App& app, std::shared_ptr<DeepLinks> links) {
  app.manage(std::string(kStateKey), std::move(links));
}

std::shared_ptr<DeepLinks> deep_links(const App& app) { return app.state<DeepLinks>(kStateKey); }

// Works in two phases: fill entries that exist but name no program, then add the keys that were
// not found. Other lines keep their text and order. None means that the file needs no write, so a
// second registration with the same schemes changes nothing.
std::optional<std::string> mimeapps_with_defaults(std::string_view current, std::string_view desktop_id,
                                                  std::span<const std::string> schemes) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < current.size();) {
    std::size_t end = current.find('\n', start);
    if (end == std::string_view::npos) end = current.size();
    lines.emplace_back(current.substr(start, end - start));
    start = end + 1;
  }

  std::optional<std::size_t> group_at;  // index of the first defaults group's header
  bool changed = false;
  std::vector<std::string> missing;
  for (const auto& scheme : schemes) {
    std::string key = handler_key(scheme);
    // Each scheme scans from the top, because a key counts only inside a defaults group; the same
    // key under another heading, such as added associations, is passed over.
    bool in_group = false;
    bool found = false;
    for (std::size_t i = 0; i < lines.size() && !found; ++i) {
      std::string_view line = core::ascii_trim(lines[i]);
      if (line.starts_with('[')) {
        in_group = line == kDefaultsGroup;
        if (in_group && !group_at) group_at = i;
        continue;
      }
      std::size_t eq = line.find('=');
      if (!in_group || eq == std::string_view::npos) continue;
      if (!core::iequals_ascii(core::ascii_trim(line.substr(0, eq)), key)) continue;
      // The first match ends the scan for this scheme, even when its value is left alone.
      found = true;
      // Any named program, ours or another's, stays the default.
      std::string_view value = line.substr(eq + 1);
      bool names_one = false;
      // A value of only semicolons and blanks names nobody: "x-scheme-handler/foo=;" is filled in,
      // while "x-scheme-handler/foo=other.desktop;" is kept.
      for (char c : value) names_one = names_one || (c != ';' && c != ' ' && c != '\t');
      if (!names_one) {
        lines[i] = fmt::format("{}={};", key, desktop_id);
        changed = true;
      }
    }
    if (!found) missing.push_back(fmt::format("{}={};", key, desktop_id));
  }
  if (!missing.empty()) {
    changed = true;
    if (group_at) {
      // New keys go right below the header, so they land in that group whatever follows it. No
      // line was inserted during the scan, so the index still holds.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*group_at) + 1, missing.begin(), missing.end());
    } else {
      // A blank line sets the new group apart, unless the file is empty or already ends with one.
      if (!lines.empty() && !core::ascii_trim(lines.back()).empty()) lines.emplace_back();
      lines.emplace_back(kDefaultsGroup);
      lines.insert(lines.end(), missing.begin(), missing.end());
    }
  }
  if (!changed) return std::nullopt;
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::optional<std::string> register_link_schemes(const SchemeRegistration& r) {
  std::string desktop_id = r.identifier + ".desktop";
  std::string mime_types;
  // Each type ends with a semicolon, as lists in desktop entries do: schemes "a" and "b" give
  // "x-scheme-handler/a;x-scheme-handler/b;".
  for (const auto& scheme : r.schemes) mime_types += handler_key(scheme) + ";";
  std::string entry = xdg::desktop_entry_text({
      {"Type", "Application"},
      {"Name", r.name},
      {"Exec", xdg::desktop_exec_program(r.executable.native()) + " %u"},
      {"MimeType", mime_types},
      {"NoDisplay", "true"},
      {"Terminal", "false"},
  });
  fs::path entry_path = r.data_home / "applications" / desktop_id;
  auto existing = read_text(entry_path);
  // The entry is generated whole, so an unreadable or differing file is simply rewritten; an
  // identical one is left untouched.
  if (!existing || !*existing || **existing != entry) {
    if (auto failed = write_text(entry_path, entry)) return failed;
  }

  fs::path list = r.config_home / "mimeapps.list";
  // A linked list (kept by a dotfile manager, say) is updated where it lives.
  std::error_code ec;
  if (fs::is_symlink(list, ec)) {
    // canonical needs the target to exist, so a dangling link ends in an error here.
    fs::path target = fs::canonical(list, ec);
    if (ec) return fmt::format("cannot follow {}: {}", list.native(), ec.message());
    list = target;
  }
  auto current = read_text(list);
  // Unlike the entry, the list holds other programs' settings, so a failed read stops the
  // registration instead of starting from empty text.
  if (!current) return current.error();
  // A list that does not exist counts as empty and comes back as the group header followed by one
  // line per scheme.
  auto updated = mimeapps_with_defaults(current->value_or(""), desktop_id, r.schemes);
  if (!updated) return std::nullopt;
  return write_text(list, *updated);
}

}  // namespace pellacrest::platform::desktop
