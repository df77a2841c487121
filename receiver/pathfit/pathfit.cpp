/*
 * Turns names, labels and times that come with a received file into path components below a chosen
 * base folder, and judges how risky a file name looks. For a folder, the month, folder label and
 * sender label are built as raw text, then each is cleaned, shortened and joined, and the joined
 * path is checked against the base. For a verdict, the name's extension, padding and reordering
 * characters are tested, and reasons gather while the level can only rise. Apart from the clock
 * and the current directory, results depend on the arguments alone.
 */
#include "receiver/pathfit/pathfit.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Counted in UTF-8 bytes, unlike the three limits below, which are UTF-16 units.
constexpr std::size_t kSafeNameMaxBytes = 200;
// The dot is counted, so a dot and nine letters make the longest extension kept.
constexpr std::size_t kMaxKeptExtension = 10;
constexpr std::size_t kMinTruncateLimit = 8;
constexpr std::size_t kSegmentBudget = 64;

// Calls fn(scalar, byte offset, byte length) for each scalar; input is valid UTF-8 here.
template <typename Fn>
void for_each_scalar(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = core::decode_utf8(text.substr(i));
    fn(d->scalar, i, d->length);
    i += d->length;
  }
}

// Start of the last scalar; text must not be empty.
std::size_t last_scalar_start(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, so stepping back over them reaches the lead byte:
  // for C3 A9 the result is the index of C3.
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Characters that reorder the display of text. U+061C belongs with them: it is a bidi
// control like U+200E/U+200F and can hide an extension just as well.
bool is_reordering(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
         c == 0x200F || c == 0x061C;
}

bool dropped_from_safe_name(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         is_reordering(c) || c == 0xFEFF;
}

// Characters Windows forbids in file names; "/" and "\" are absent because last_component has
// already cut the name after them.
bool replaced_in_safe_name(char32_t c) {
  return c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'|';
}

// The text after the last "/" or "\".
std::string_view last_component(std::string_view name) {
  // Both separators count on every platform, so "C:\docs\a.txt" yields "a.txt" on Linux too; a
  // name ending in a separator yields an empty view.
  std::size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The piece from the last dot on, when that dot is not the first character.
std::string_view dot_extension(std::string_view name) {
  // The result keeps its dot and its case: "a.TXT" gives ".TXT", ".env" gives nothing and "a."
  // gives a lone dot.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}

// Compares exactly, so callers must first bring the text to the case the table uses.
template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view ext) {
  return std::find(table.begin(), table.end(), ext) != table.end();
}

// The array size must equal the number of entries: a larger one would add empty views, and these
// would match the empty extension of a name that has none.
constexpr std::array<std::string_view, 66> kRiskyExtensions = {
    "exe", "scr", "com", "pif", "bat", "cmd", "ps1", "psm1", "vbs", "vbe", "js", "jse", "wsf",
    "wsh", "hta", "lnk", "msi", "msp", "dll", "cpl", "reg", "jar", "apk", "xapk", "aab", "dex",
    "sh", "bash", "command", "run", "appimage", "app", "deb", "rpm", "pkg", "chm", "gadget",
    "inf", "scf", "url", "docm", "xlsm", "pptm", "xlsb", "crx", "xpi", "vb", "ws", "ade", "adp",
    "mde", "msc", "sys", "xll", "xlam", "ppam", "dotm", "appx", "msix", "appinstaller",
    "library-ms", "search-ms", "settingcontent-ms", "website", "wsc", "sct"};
// Each entry must also stand in kRiskyExtensions, because the macro test only softens a verdict
// reached through that table.
constexpr std::array<std::string_view, 4> kMacroOfficeExtensions = {"xlsm", "docm", "xlsb", "pptm"};
constexpr std::array<std::string_view, 8> kWarnExtensions = {"html", "htm", "svg", "iso",
                                                             "img",  "vhd", "vhdx", "dmg"};
constexpr std::array<std::string_view, 36> kCommonExtensions = {
    "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "rtf", "csv", "md",  "jpg",
    "jpeg", "png", "gif", "webp", "bmp", "heic", "svg", "mp3", "wav", "m4a", "ogg", "flac",
    "mp4", "mov", "mkv", "avi", "webm", "zip", "odt", "ods", "html", "htm", "json", "xml"};
constexpr std::array<std::string_view, 22> kSafeNameDevices = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Declared from mild to severe, since Verdict::add and pathfit_combined_risk compare levels by
// this order.
enum class Level { ok, warn, danger };

struct Verdict {
  Level level = Level::ok;
  std::vector<std::string> reasons;

  // A repeated code is listed once, yet its level still counts, so the level can rise without a
  // new reason.
  void add(std::string_view code, Level at) {
    if (std::find(reasons.begin(), reasons.end(), code) == reasons.end()) reasons.emplace_back(code);
    if (at > level) level = at;
  }
};

std::string_view level_text(Level level) {
  switch (level) {
    case Level::ok: return "ok";
    case Level::warn: return "warn";
    case Level::danger: return "danger";
  }
  return "ok";
}

Level level_of(std::string_view text) {
  if (text == "danger") return Level::danger;
  if (text == "warn") return Level::warn;
  return Level::ok;
}

// Space-set characters immediately before byte position `end`.
std::size_t spaces_before(std::string_view name, std::size_t end) {
  std::size_t count = 0;
  std::string_view head = name.substr(0, end);
  while (!head.empty()) {
    std::size_t start = last_scalar_start(head);
    // Trimming a single scalar to nothing serves as the membership test, so the count uses the
    // same space set as the extension readers.
    if (!core::pathfit_trim_spaces(head.substr(start)).empty()) break;  // not in the space set
    ++count;
    head = head.substr(0, start);
  }
  return count;
}

// Spaces standing in front of a short final extension ("note      .exe").
std::size_t padding_count(std::string_view name) {
  std::size_t k = 0;
  while (k < name.size()) {
    char c = name[name.size() - 1 - k];
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) break;
    ++k;
  }
  // A run longer than six is not taken for an extension. Ruling out a run that fills the whole
  // name also keeps name[before - 1] in range.
  if (k == 0 || k > 6 || k == name.size()) return 0;
  std::size_t before = name.size() - k;  // byte just past the character in front of the run
  // In "a  .exe" k is 3, the dot is skipped and the two spaces before it are counted; in "a  exe"
  // counting starts right before the run.
  if (name[before - 1] == '.') return spaces_before(name, before - 1);
  return spaces_before(name, before);
}

// The last n UTF-16 units; a cut inside a surrogate pair becomes U+FFFD.
std::string last_units(std::string_view text, std::size_t n) {
  std::size_t len = core::utf16_len(text);
  return len <= n ? std::string(text) : core::utf16_slice(text, len - n, len);
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(core::trim_white_space(*text)) : std::string();
}

std::string two_digits(unsigned v) {
  std::array<char, 8> buf{};
  std::snprintf(buf.data(), buf.size(), "%02u", v);
  return buf.data();
}

std::chrono::year_month_day ymd_of(std::chrono::sys_time<std::chrono::milliseconds> t) {
  // Floored, not truncated, so a time before 1970 lands on its own day: -1 ms is 1969-12-31.
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(t)};
}

std::string year_month(const std::chrono::year_month_day& ymd) {
  std::array<char, 16> buf{};
  std::snprintf(buf.data(), buf.size(), "%04d", static_cast<int>(ymd.year()));
  return std::string(buf.data()) + "-" + two_digits(static_cast<unsigned>(ymd.month()));
}

}  // namespace

void pathfit_trim_dots_spaces(std::string& text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
}

// Works in the order cut, filter, trim, device check, shorten, so "C:\x\a?.txt " becomes "a_.txt".
std::string pathfit_safe_name(std::string_view name) {
  std::string out;
  for_each_scalar(last_component(name), [&](char32_t c, std::size_t, std::size_t) {
    if (dropped_from_safe_name(c)) return;
    if (replaced_in_safe_name(c)) {
      out.push_back('_');
      return;
    }
    core::append_utf8(out, c);
  });
  // Trimmed until stable: white space at the end can hide a trailing dot, which Windows
  // would strip from the created name.
  for (;;) {
    // Both trims only remove text, so an unchanged size means nothing is left to trim.
    std::size_t before = out.size();
    pathfit_trim_dots_spaces(out);
    out = std::string(core::trim_white_space(out));
    if (out.size() == before) break;
  }
  if (out.empty() || out == "." || out == "..") return "file";

  std::size_t dot = out.rfind('.');
  // The base ends at the last dot, so "con.txt" is tested as "con" and becomes "_con.txt".
  std::string_view base = (dot == std::string::npos || dot == 0) ? std::string_view(out)
                                                                 : std::string_view(out).substr(0, dot);
  // g++ 12 reports an overlap inside this inlined insert at the front that cannot happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  if (in_table(kSafeNameDevices, core::ascii_upper(base))) out.insert(0, "_");
#pragma GCC diagnostic pop

  if (out.size() > kSafeNameMaxBytes) {
    std::string_view ext = dot_extension(out);
    // Ten UTF-16 units are at most 30 bytes of UTF-8, so a kept extension leaves at least 170
    // bytes for the stem.
    if (core::utf16_len(ext) > kMaxKeptExtension) ext = {};
    std::string ext_owned(ext);
    std::string_view stem = std::string_view(out).substr(0, out.size() - ext.size());
    // Whole scalars are removed, so the text stays valid UTF-8. For 250 ASCII letters and ".pdf"
    // the stem shrinks to 196 bytes, which makes 200 with the extension.
    while (!stem.empty() && stem.size() + ext_owned.size() > kSafeNameMaxBytes)
      stem = stem.substr(0, last_scalar_start(stem));
    out = std::string(stem) + ext_owned;
    pathfit_trim_dots_spaces(out);
  }
  return out.empty() ? "file" : out;
}

std::string pathfit_truncate_name(std::string_view name, std::size_t limit) {
  // sidecar_file_name passes 0 when no room is left; raising it to 8 still gives a usable name.
  limit = std::max(limit, kMinTruncateLimit);
  std::size_t len = core::utf16_len(name);
  if (len <= limit) return std::string(name);
  std::string_view ext = dot_extension(name);
  std::size_t ext_len = core::utf16_len(ext);
  if (ext_len > kMaxKeptExtension) {
    ext = {};
    ext_len = 0;
  }
  std::string_view stem_view = name.substr(0, name.size() - ext.size());
  std::size_t stem_len = len - ext_len;
  // The loop below keeps at least one scalar, so a limit of 8 with a ten-unit extension can end at
  // 11 units. With 100 letters, ".pdf" and a limit of 64, the stem stops at 60.
  std::size_t stem_chars = core::scalar_count(stem_view);
  // Whole scalars are removed, so an astral character is never split.
  while (stem_chars >= 2 && ext_len + stem_len > limit) {
    std::size_t start = last_scalar_start(stem_view);
    stem_len -= core::utf16_len(stem_view.substr(start));
    stem_view = stem_view.substr(0, start);
    --stem_chars;
  }
  std::string stem(stem_view);
  // The cut can lay bare dots or spaces in front of the extension; if the stem held nothing else,
  // "file" takes its place.
  pathfit_trim_dots_spaces(stem);
  if (stem.empty()) stem = "file";
  return stem + std::string(ext);
}

std::string pathfit_unique_name(std::string_view name, std::uint32_t n) {
  if (n <= 1) return std::string(name);
  // The number goes before the extension so the file type stays. The result grows, here by four
  // units for n = 2, and is not fitted to a limit.
  std::string suffix = " (" + std::to_string(n) + ")";
  std::string_view ext = dot_extension(name);
  return std::string(name.substr(0, name.size() - ext.size())) + suffix + std::string(ext);
}

bool pathfit_is_reserved_name(std::string_view name) {
  // Only the part before the first dot counts, with spaces at its end dropped, so "con .tar.gz" is
  // reserved like "con". Without a dot, find gives npos, which min turns into the whole length.
  std::string_view head = name.substr(0, std::min(name.find('.'), name.size()));
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  std::string lower = core::to_lower_full(head);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul" || lower == "conin$" ||
      lower == "conout$")
    return true;
  if (!lower.starts_with("com") && !lower.starts_with("lpt")) return false;
  std::string_view tail = std::string_view(lower).substr(3);
  // "com0" to "com9" match, and "lpt" likewise, while "com10" does not.
  if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
  // These superscript digits take two bytes each in UTF-8, so they miss the one-byte test above
  // and are compared as text.
  return tail == "\u00B9"sv || tail == "\u00B2"sv || tail == "\u00B3"sv;
}

std::string pathfit_clean_segment(std::string_view name) {
  // NFC runs first, so the trim, the device test and a later length count see the composed form.
  std::string out = core::nfc(name);
  pathfit_trim_dots_spaces(out);
  if (out.empty()) return "file";
  // g++ 12 reports an overlap inside this inlined insert at the front that cannot happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  if (pathfit_is_reserved_name(out)) out.insert(0, "_");
#pragma GCC diagnostic pop
  return out;
}

std::string pathfit_extension(std::string_view name) {
  // Trimmed first, so "a.exe " still gives "exe". A dot at the start or the end gives no
  // extension, as in ".env" and "a.".
  std::string_view last = core::pathfit_trim_spaces(last_component(name));
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return {};
  return core::to_lower_full(last.substr(dot + 1));
}

std::string pathfit_inner_extension(std::string_view name) {
  std::string_view whole = core::pathfit_trim_spaces(name);
  std::size_t dot = whole.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  // pathfit_extension trims the shortened text again, so padding does not hide the inner
  // extension: "a.pdf   .exe" gives "pdf".
  return pathfit_extension(whole.substr(0, dot));
}

bool pathfit_has_reordering(std::string_view name) {
  bool reordered = false;
  for_each_scalar(name, [&](char32_t c, std::size_t, std::size_t) {
    if (!reordered && is_reordering(c)) reordered = true;
  });
  return reordered;
}

std::size_t pathfit_padding_count(std::string_view name) { return padding_count(name); }

bool pathfit_is_risky_extension(std::string_view ext) { return in_table(kRiskyExtensions, ext); }

FileRiskDto pathfit_risk(std::string_view name, std::string_view declared_mime) {
  Verdict v;
  if (pathfit_has_reordering(name)) v.add("rtlo", Level::danger);

  std::string ext = pathfit_extension(name);
  bool macro = in_table(kMacroOfficeExtensions, ext);
  bool risky = in_table(kRiskyExtensions, ext);
  if (risky) {
    // The inner extension picks the code: "a.pdf.exe" is doubleExt and "a.exe" is execExt. A macro
    // document such as "a.docm" only warns, but "a.pdf.docm" is danger.
    if (in_table(kCommonExtensions, pathfit_inner_extension(name)))
      v.add("doubleExt", Level::danger);
    else
      v.add("execExt", macro ? Level::warn : Level::danger);
  } else if (in_table(kWarnExtensions, ext)) {
    v.add("script", Level::warn);
  }

  // Padding alone warns, whatever the extension; it is danger only before a risky extension that
  // is not a macro document.
  if (padding_count(name) >= 5) v.add("padded", risky && !macro ? Level::danger : Level::warn);

  bool media_mime = declared_mime.starts_with("image/") || declared_mime.starts_with("audio/") ||
                    declared_mime.starts_with("video/") || declared_mime.starts_with("text/");
  bool double_ext = std::find(v.reasons.begin(), v.reasons.end(), "doubleExt") != v.reasons.end();
  // A media or text type declared for a risky extension, such as "image/png" for "a.exe", adds a
  // second reason, unless doubleExt is already given.
  if (risky && !macro && media_mime && !double_ext) v.add("disguised", Level::danger);

  return FileRiskDto{.level = std::string(level_text(v.level)), .reasons = std::move(v.reasons),
                     .blocked = std::nullopt};
}

FileRiskDto pathfit_combined_risk(std::string_view declared_name, std::string_view final_name,
                                  std::string_view declared_mime) {
  Verdict v;
  for (const FileRiskDto& one :
       {pathfit_risk(declared_name, declared_mime), pathfit_risk(final_name, declared_mime)}) {
    // The level is joined here, so add gets Level::ok below and only merges the reasons without
    // repeats.
    v.level = std::max(v.level, level_of(one.level));
    for (const std::string& reason : one.reasons) v.add(reason, Level::ok);
  }
  return FileRiskDto{.level = std::string(level_text(v.level)), .reasons = std::move(v.reasons),
                     .blocked = std::nullopt};
}

std::chrono::sys_time<std::chrono::milliseconds> pathfit_time_from_ms(std::int64_t ms) {
  using namespace std::chrono;
  // The range of the civil calendar type: year -32767 to the end of year 32767.
  static const std::int64_t lo =
      duration_cast<milliseconds>(sys_days{year::min() / January / 1}.time_since_epoch()).count();
  static const std::int64_t hi =
      duration_cast<milliseconds>((sys_days{year::max() / December / 31} + days{1}).time_since_epoch())
          .count();
  if (ms < lo || ms >= hi) ms = core::now_unix_ms();
  return sys_time<milliseconds>{milliseconds{ms}};
}

std::string pathfit_month_folder(std::int64_t ms) {
  return year_month(ymd_of(pathfit_time_from_ms(ms)));
}

std::string pathfit_minute_folder(std::int64_t ms) {
  using namespace std::chrono;
  auto t = pathfit_time_from_ms(ms);
  auto day = floor<days>(t);
  // The day was floored, so the difference is never negative and clock times before 1970 come out
  // right too; 0 ms gives "1970-01-01 00.00".
  hh_mm_ss<milliseconds> clock{t - day};
  year_month_day ymd{day};
  return year_month(ymd) + "-" + two_digits(static_cast<unsigned>(ymd.day())) + " " +
         two_digits(static_cast<unsigned>(clock.hours().count())) + "." +
         two_digits(static_cast<unsigned>(clock.minutes().count()));
}

std::string pathfit_folder_label(const ReceivedContextDto& ctx) {
  // A room wins over label and link, and one with a blank name falls back to its id. The text is
  // returned raw; pathfit_join_segments cleans it.
  if (ctx.room) {
    std::string name(core::trim_white_space(ctx.room->name));
    return name.empty() ? ctx.room->id : name;
  }
  if (std::string label = trimmed(ctx.label); !label.empty()) return label;
  if (std::string link = trimmed(ctx.link); !link.empty()) return link;
  return "Direct";
}

std::string pathfit_sender_label(const ReceivedContextDto& ctx, std::int64_t ms) {
  std::string out = pathfit_minute_folder(ms);
  std::string name = trimmed(ctx.sender.name);
  // g++ 12 reports an overlap inside this inlined string concatenation that cannot happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  out += " " + (name.empty() ? std::string("Visitor") : name);
#pragma GCC diagnostic pop
  // The session id is preferred to the sender's dv, and its last four units help tell same-named
  // senders apart within a minute. For 0 ms, no name and session "abcd1234" the result is
  // "1970-01-01 00.00 Visitor 1234".
  std::string id = trimmed(ctx.sessionId);
  if (id.empty()) id = trimmed(ctx.sender.dv);
  // g++ 12 reports an overlap inside this inlined string concatenation that cannot happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  if (!id.empty()) out += " " + last_units(id, 4);
#pragma GCC diagnostic pop
  return out;
}

std::string sidecar_safe_name(std::string_view name, std::size_t budget) {
  return pathfit_truncate_name(pathfit_clean_segment(name), budget);
}

std::string sidecar_file_name(const std::filesystem::path& folder, std::string_view name,
                              std::size_t budget) {
  constexpr std::size_t kSidecarSuffixUnits = 16;  // ".pellacrest.json"
  std::size_t used = core::utf16_len(folder.string()) + kSidecarSuffixUnits + 7;
  // With a budget of 255 and a folder of 100 units, used is 100 + 16 + 7 = 123 and 132 units
  // remain for the name. The comparison keeps the unsigned subtraction from wrapping.
  return pathfit_truncate_name(pathfit_clean_segment(name), budget > used ? budget - used : 0);
}

std::filesystem::path pathfit_join_segments(const std::filesystem::path& base,
                                            const std::vector<std::string>& segments) {
  fs::path root = pathfit_absolute(base);
  fs::path out = root;
  // pathfit_safe_name cuts each segment at its separators and turns ".." into "file", so a label
  // can neither add levels nor replace the root through the /= operator.
  for (const std::string& segment : segments)
    out /= sidecar_safe_name(pathfit_safe_name(core::nfc(segment)), kSegmentBudget);
  out = pathfit_normalize(out);
  return pathfit_is_within(root, out) ? out : root;
}

std::filesystem::path receiver_dir_for(const std::filesystem::path& save_folder,
                                       const ReceivedContextDto& ctx, std::int64_t ms) {
  return pathfit_join_segments(save_folder, {pathfit_month_folder(ms), pathfit_folder_label(ctx),
                                             pathfit_sender_label(ctx, ms)});
}

std::filesystem::path pathfit_normalize(const std::filesystem::path& path) {
  fs::path prefix = path.root_path();
  std::vector<fs::path> parts;
  for (const fs::path& part : path.relative_path()) {
    // A trailing slash yields an empty part; dropping it makes "/a/" equal to "/a", which the
    // comparison in pathfit_is_within needs.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is not cancelled by the next one: "../.." stays, "a/../../b" becomes "../b",
      // and "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!path.has_root_directory()) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  fs::path out = prefix;
  for (const fs::path& part : parts) out /= part;
  return out;
}

std::filesystem::path pathfit_absolute(const std::filesystem::path& path) {
  if (path.is_absolute()) return pathfit_normalize(path);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) cwd = "/";
  return pathfit_normalize(cwd / path);
}

bool pathfit_is_within(const std::filesystem::path& base, const std::filesystem::path& path) {
  fs::path b = pathfit_absolute(base);
  fs::path p = pathfit_absolute(path);
  auto bi = b.begin();
  auto pi = p.begin();
  // Whole components are compared, so "/srv/ab" is not within "/srv/a"; a path that ends before
  // the base does fails.
  for (; bi != b.end(); ++bi, ++pi) {
    if (pi == p.end() || *bi != *pi) return false;
  }
  return true;
}

}  // namespace pellacrest::receiver
