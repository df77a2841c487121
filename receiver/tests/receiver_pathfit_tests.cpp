// Safe, truncated and unique names, file risk verdicts, dated folders and labels, and the
// lexical path rules that keep received files inside the save folder.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/pathfit/pathfit.hpp"
#include "core/clock.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;

// 2026-03-07 14:05:59.999 UTC
constexpr std::int64_t kMarch7 = 1772892359999;

// The count is in pieces, not bytes: a four-byte character repeated 100 times gives 400 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ReceiverPathfit, SafeNameCases) {
  struct Case {
    std::string in, out;
  };
  // Both kinds of slash separate folders and only the last component is kept, so "dir/" leaves
  // nothing and becomes "file". Forbidden characters turn into one underscore each, while control
  // and invisible characters vanish. That removal comes before the device name check, or "\tnul"
  // would slip past it. Only the last extension is set aside for that check, so "con.tar.gz" stays
  // as it is.
  const std::vector<Case> cases = {
      {"", "file"},
      {"..", "file"},
      {".", "file"},
      {"dir/", "file"},
      {"a\\b/c.txt", "c.txt"},
      {"what?.txt", "what_.txt"},
      {"a\"b*c:d<e>f|g", "a_b_c_d_e_f_g"},
      {"in\u202Evoice.txt", "invoice.txt"},
      {"a\u200Bb\u2066c\uFEFF\u0007\u007F\u009F.txt", "abc.txt"},
      {"a\u061Cb.txt", "ab.txt"},  // a bidi mark is dropped like the others
      {"CON.txt", "_CON.txt"},
      {"lpt1", "_lpt1"},
      {"\tnul", "_nul"},
      {"con.tar.gz", "con.tar.gz"},
      {"name. . .", "name"},
      {"  \u3000report.pdf\u3000 ", "report.pdf"},
      {"name.\u3000", "name"},  // the dot behind white space would be stripped by Windows
      {".bashrc", ".bashrc"},
      {"\U0001F600 photo.png", "\U0001F600 photo.png"},
      {"Stra\u00DFe \u0130.txt", "Stra\u00DFe \u0130.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(pathfit_safe_name(c.in), c.out) << c.in;
}

TEST(ReceiverPathfit, SafeNameCutsLongNamesToTwoHundredBytes) {
  // The name is 300 bytes long. The four bytes of ".pdf" are kept and the base gives up 100, from
  // 296 to 196.
  const std::string ascii = pathfit_safe_name(repeat("a", 296) + ".pdf");
  EXPECT_EQ(ascii, repeat("a", 196) + ".pdf");

  // Whole astral characters go: 49 of 4 bytes plus ".pdf" fill 200 bytes exactly.
  const std::string astral = pathfit_safe_name(repeat("\U0001F600", 100) + ".pdf");
  EXPECT_EQ(astral, repeat("\U0001F600", 49) + ".pdf");
  // A cut in the middle of a four-byte character would leave invalid UTF-8, which the comparison
  // of lengths alone would not explain.
  EXPECT_TRUE(core::is_valid_utf8(astral));

  // An extension over 10 units is not kept apart.
  EXPECT_EQ(pathfit_safe_name(repeat("b", 250) + ".verylongextension"), repeat("b", 200));
  // Spaces the cut leaves at the end are removed.
  EXPECT_EQ(pathfit_safe_name("x" + repeat(" ", 299) + "y"), "x");
}

// Here the limit counts UTF-16 units, not the bytes that pathfit_safe_name uses for its own cut.
TEST(ReceiverPathfit, TruncateNameCases) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // The extension is kept and the base gets the rest: a limit of 10 less ".txt" leaves six
  // letters. The base is trimmed after the cut, so "abc " becomes "abc", and "...." becomes empty
  // and is replaced by "file". At least one base character stays, which is why "a.012345678" is
  // longer than its limit. With a limit of 9 the base has five units, but a third emoji would need
  // six, so two remain.
  const std::vector<Case> cases = {
      {"a.verylongextension", 8, "a.verylo"},
      {"abcdefghijkl", 3, "abcdefgh"},       // limits under 8 count as 8
      {"abcdefgh.txt", 12, "abcdefgh.txt"},  // exactly the limit
      {"abcdefghijkl.txt", 10, "abcdef.txt"},
      {"abc    d.txt", 8, "abc.txt"},
      {"......x.txt", 8, "file.txt"},
      {"ab.012345678", 8, "a.012345678"},  // the extension alone is longer than the limit
      // Astral characters count two units and are removed whole.
      {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600.txt", 8, "\U0001F600\U0001F600.txt"},
      {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600.txt", 9, "\U0001F600\U0001F600.txt"},
      {"\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130", 8,
       "\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pathfit_truncate_name(c.in, c.limit), c.out) << c.in << " / " << c.limit;
}

TEST(ReceiverPathfit, UniqueNameCases) {
  struct Case {
    std::string in;
    std::uint32_t n;
    std::string out;
  };
  // Numbers 0 and 1 leave the name alone. From 2 on, the number goes in front of the last
  // extension only, so "a.tar.gz" is split before ".gz". A leading dot does not start an
  // extension, so ".env" gets its number at the end.
  const std::vector<Case> cases = {
      {"report.pdf", 2, "report (2).pdf"},
      {"report.pdf", 1, "report.pdf"},
      {"report.pdf", 0, "report.pdf"},
      {".env", 3, ".env (3)"},
      {"README", 3, "README (3)"},
      {"a.tar.gz", 4294967295u, "a.tar (4294967295).gz"},
  };
  for (const Case& c : cases) EXPECT_EQ(pathfit_unique_name(c.in, c.n), c.out) << c.in;
}

// The part before the first dot decides, without regard to case or to spaces at its end. This is
// stricter than the check in pathfit_safe_name, which lets "con.tar.gz" through.
TEST(ReceiverPathfit, ReservedSegmentNames) {
  struct Case {
    std::string in;
    bool reserved;
  };
  // After "com" or "lpt" exactly one digit must follow, and zero counts. The superscripts one, two
  // and three count as digits too, but superscript four does not. A longer word such as "console"
  // or "com10" is an ordinary name.
  const std::vector<Case> cases = {
      {"con", true},         {"CON.txt", true},        {"con .txt", true},
      {"con.tar.gz", true},  {"Conin$", true},         {"conout$.log", true},
      {"com0", true},        {"LPT9", true},           {"com\u00B9", true},
      {"Lpt\u00B2.x", true}, {"com\u00B3", true},      {"com\u2074", false},
      {"com10", false},      {"com", false},           {"console", false},
      {"", false},           {"comA", false},          {"_con", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pathfit_is_reserved_name(c.in), c.reserved) << c.in;
}

TEST(ReceiverPathfit, CleanSegmentAndSidecarNames) {
  // The letter and its combining accent are joined into one character, so both spellings of a name
  // lead to the same folder. The dots and spaces at the end go as well.
  EXPECT_EQ(pathfit_clean_segment("e\u0301. ."), "\u00E9");
  EXPECT_EQ(pathfit_clean_segment(" . "), "file");
  EXPECT_EQ(pathfit_clean_segment("conin$"), "_conin$");
  // A name of 74 units is cut to 64 with its extension kept: 60 letters plus the four of ".pdf".
  // sidecar_file_name works out such a limit from the length of the folder instead of taking it
  // from the caller.
  EXPECT_EQ(sidecar_safe_name(repeat("x", 70) + ".pdf", 64), repeat("x", 60) + ".pdf");

  // Folder (10) + ".pellacrest.json" (16) + 7 leave 40 of a 73 budget.
  EXPECT_EQ(sidecar_file_name("/save/abcd", repeat("n", 50) + ".txt", 73), repeat("n", 36) + ".txt");
  // A folder longer than the budget still leaves the minimum of 8.
  EXPECT_EQ(sidecar_file_name(fs::path("/") / repeat("d", 300), "abcdefghijkl", 240), "abcdefgh");
}

TEST(ReceiverPathfit, Extensions) {
  struct Case {
    std::string in, ext, inner;
  };
  // Spaces around the name are ignored and results are in lower case. A name whose only dot is its
  // first character has no extension, and for the same reason ".pdf.exe" has no inner one. A dot
  // in a folder name does not count. Lower-casing may lengthen the text: U+0130 becomes an "i"
  // followed by a combining dot.
  const std::vector<Case> cases = {
      {"a.PDF", "pdf", ""},
      {"tool.exe  ", "exe", ""},
      {".bashrc", "", ""},
      {"name.", "", ""},
      {"noext", "", ""},
      {"dir.d/file", "", ""},
      {"invoice.pdf.exe", "exe", "pdf"},
      {"  photo.JPG.EXE ", "exe", "jpg"},
      {".pdf.exe", "exe", ""},
      {"x.\u0130", "i\u0307", ""},  // full lower-casing, not a one-to-one mapping
      {"a.\u0130.EXE", "exe", "i\u0307"},
      {"\U0001F600.\U00010400", "\U00010428", ""},  // astral upper case lowered
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathfit_extension(c.in), c.ext) << c.in;
    EXPECT_EQ(pathfit_inner_extension(c.in), c.inner) << c.in;
  }
}

TEST(ReceiverPathfit, RiskVerdicts) {
  struct Case {
    std::string name, mime, level;
    std::vector<std::string> reasons;
  };
  // Six spaces are enough to count as padding; the case with five mixed wide spaces shows that
  // five are enough too.
  const std::string six = "      ";
  // The level is that of the worst reason, and the order of the reasons is part of the result. A
  // document or image extension before the real one gives "doubleExt" in place of "execExt", and
  // "disguised" is then left out too. "disguised" needs a program extension with an image type,
  // and the type is compared with its case, so "Image/jpeg" does not match. Padding alone only
  // warns, even with no dot before the last letters, but a direction mark makes any of these names
  // a danger.
  const std::vector<Case> cases = {
      {"setup.exe", "", "danger", {"execExt"}},
      {"invoice.pdf.exe", "", "danger", {"doubleExt"}},
      {"budget.xlsm", "", "warn", {"execExt"}},
      {"report.pdf.docm", "", "danger", {"doubleExt"}},
      {"page.html", "", "warn", {"script"}},
      {"disk.ISO", "", "warn", {"script"}},
      {"photo.exe", "image/jpeg", "danger", {"execExt", "disguised"}},
      {"photo.jpg.exe", "image/jpeg", "danger", {"doubleExt"}},
      {"photo.exe", "Image/jpeg", "danger", {"execExt"}},
      {"photo.exe", "application/octet-stream", "danger", {"execExt"}},
      {"budget.xlsm", "text/plain", "warn", {"execExt"}},
      {"note" + six + ".exe", "", "danger", {"execExt", "padded"}},
      {"note" + six + ".txt", "", "warn", {"padded"}},
      {"note" + six + ".xlsm", "", "warn", {"execExt", "padded"}},
      {"note" + six + "exe", "", "warn", {"padded"}},
      {"note    .exe", "", "danger", {"execExt"}},  // four spaces are not padding
      {"note" + six + ".abcdefg", "", "ok", {}},     // seven letters are not a short extension
      {six + "exe", "", "warn", {"padded"}},
      {"note\u3000\u3000\u3000\u2003\u00A0.exe", "", "danger", {"execExt", "padded"}},
      {"invoice\u202Etxt.exe", "", "danger", {"rtlo", "execExt"}},
      {"a\u200Eb\u202Ac.txt", "", "danger", {"rtlo"}},
      {"a\u061Cb.txt", "", "danger", {"rtlo"}},
      {"budget\u2067.xlsm", "", "danger", {"rtlo", "execExt"}},
      {"photo.JPG", "image/jpeg", "ok", {}},
      {"tool.exe  ", "", "danger", {"execExt"}},
      {"\U0001F600.EXE", "", "danger", {"execExt"}},
      {"run", "", "ok", {}},
      {"x.\u0130", "", "ok", {}},
  };
  for (const Case& c : cases) {
    FileRiskDto risk = pathfit_risk(c.name, c.mime);
    EXPECT_EQ(risk.level, c.level) << c.name;
    EXPECT_EQ(risk.reasons, c.reasons) << c.name;
    // The verdict only describes the name. Whether a file is blocked is left unset here, so
    // callers must not read a danger level as a block.
    EXPECT_FALSE(risk.blocked.has_value()) << c.name;
  }
}

// Both names are judged and the worse level wins. Reasons are joined without repeats, so "a.exe"
// given twice still reports "execExt" once.
TEST(ReceiverPathfit, CombinedRiskJoinsBothNames) {
  struct Case {
    std::string declared, final_name, mime, level;
    std::vector<std::string> reasons;
  };
  // In the first case the declared extension is "exe" plus the hidden character, which matches
  // nothing, and the verdict comes from the final name. In the "page.html" case it is the other
  // way round: the final name is harmless and the warning comes from the declared one.
  const std::vector<Case> cases = {
      // A zero-width space hides the extension only in the declared name.
      {"setup.exe\u200B", "setup.exe", "", "danger", {"execExt"}},
      {"\u202Ex.txt", "x.exe", "image/png", "danger", {"rtlo", "execExt", "disguised"}},
      {"a.exe", "a.exe", "", "danger", {"execExt"}},
      {"page.html", "page.txt", "", "warn", {"script"}},
      {"a.txt", "a.txt", "", "ok", {}},
  };
  for (const Case& c : cases) {
    FileRiskDto risk = pathfit_combined_risk(c.declared, c.final_name, c.mime);
    EXPECT_EQ(risk.level, c.level) << c.declared;
    EXPECT_EQ(risk.reasons, c.reasons) << c.declared;
    EXPECT_FALSE(risk.blocked.has_value());
  }
}

// The clock hook takes a plain function, so the fixed time has to come from a constant and not
// from a captured value.
std::int64_t pinned_clock() { return kMarch7; }

TEST(ReceiverPathfit, DatedFolders) {
  EXPECT_EQ(pathfit_month_folder(kMarch7), "2026-03");
  // Seconds are cut off, not rounded: 14:05:59.999 stays in minute 05. The dot stands where a
  // colon would be, because a colon is not allowed in Windows file names.
  EXPECT_EQ(pathfit_minute_folder(kMarch7), "2026-03-07 14.05");
  EXPECT_EQ(pathfit_minute_folder(0), "1970-01-01 00.00");
  // One millisecond before 1970 must round down to the previous minute. Dividing toward zero would
  // give 1970-01-01 00.00.
  EXPECT_EQ(pathfit_minute_folder(-1), "1969-12-31 23.59");
  // This is the last millisecond of the year 9999, the largest time tried here that still formats
  // as itself.
  EXPECT_EQ(pathfit_minute_folder(253402300799999), "9999-12-31 23.59");

  // A time too far out to be a date falls back to the current time, so the clock is pinned to make
  // that answer predictable.
  core::set_clock_source_for_testing(pinned_clock);
  for (std::int64_t outside : {std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(pathfit_minute_folder(outside), "2026-03-07 14.05") << outside;
    EXPECT_EQ(pathfit_month_folder(outside), "2026-03") << outside;
  }
  // The hook outlives this test, so it has to be put back or later tests would still see the fixed
  // time.
  core::set_clock_source_for_testing(nullptr);
}

TEST(ReceiverPathfit, FolderLabels) {
  struct Case {
    ReceivedContextDto ctx;
    std::string label;
  };
  // The lambda exists so that each table row can state its label, link and room in that order,
  // with nullopt for an absent one.
  auto ctx = [](std::optional<std::string> label, std::optional<std::string> link,
                std::optional<ReceivedRoomRef> room) {
    ReceivedContextDto c;
    c.label = std::move(label);
    c.link = std::move(link);
    c.room = std::move(room);
    return c;
  };
  // The first text that is not blank wins, in the order room name, room id, label, link, and
  // "Direct" if none is left. A room with a blank name still beats the label. Texts are trimmed,
  // with U+3000 counted as white space, except the room id, which comes back as " r1 " with its
  // spaces.
  const std::vector<Case> cases = {
      {ctx(std::nullopt, std::nullopt, std::nullopt), "Direct"},
      {ctx(" Front desk ", "lnk1", std::nullopt), "Front desk"},
      {ctx("   ", " lnk1 ", std::nullopt), "lnk1"},
      {ctx("\u3000", "  ", std::nullopt), "Direct"},
      {ctx("Front desk", "lnk1", ReceivedRoomRef{.id = " r1 ", .name = " Lobby "}), "Lobby"},
      {ctx("Front desk", std::nullopt, ReceivedRoomRef{.id = " r1 ", .name = "  "}), " r1 "},
  };
  for (const Case& c : cases) EXPECT_EQ(pathfit_folder_label(c.ctx), c.label) << c.label;
}

TEST(ReceiverPathfit, SenderLabels) {
  struct Case {
    std::optional<std::string> session, dv, name;
    std::string label;
  };
  const std::string stamp = "2026-03-07 14.05";
  // The label ends in the last four UTF-16 units of the trimmed session, or of the device value if
  // the session is blank; shorter texts are used whole. In "abc" plus an emoji the emoji takes two
  // units, so "bc" stays with it. A blank or absent name becomes "Visitor", and with neither
  // identifier there is no ending at all.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, stamp + " Visitor"},
      {"sess-7f3k", "dev-zzzz", " Ana ", stamp + " Ana 7f3k"},
      {" 7f3k  ", std::nullopt, "", stamp + " Visitor 7f3k"},
      {"  ", " xy ", std::nullopt, stamp + " Visitor xy"},
      {std::nullopt, "device-abcd", "  ", stamp + " Visitor abcd"},
      {"abc\U0001F600", std::nullopt, std::nullopt, stamp + " Visitor bc\U0001F600"},
      // The cut falls inside the first pair: its broken half becomes U+FFFD.
      {"a\U0001F600b\U0001F600", std::nullopt, std::nullopt,
       stamp + " Visitor \uFFFDb\U0001F600"},
  };
  for (const Case& c : cases) {
    ReceivedContextDto ctx;
    ctx.sessionId = c.session;
    ctx.sender.dv = c.dv;
    ctx.sender.name = c.name;
    EXPECT_EQ(pathfit_sender_label(ctx, kMarch7), c.label);
  }
}

TEST(ReceiverPathfit, JoinSegmentsMakesOneSafeComponentEach) {
  // Nine segments give nine folders: an unusable one becomes "file" instead of being dropped, so
  // the depth stays predictable. "a/b" keeps only "b", and 100 letters are cut to 64.
  const std::vector<std::string> segments = {
      "..", "a/b", "CON", "conin$", "", "e\u0301", ".", repeat("s", 100), " x. "};
  const fs::path joined = pathfit_join_segments("/save/sub/..", segments);
  const fs::path expected = fs::path("/save") / "file" / "b" / "_CON" / "_conin$" / "file" /
                            "\u00E9" / "file" / repeat("s", 64) / "x";
  EXPECT_EQ(joined, expected);

  EXPECT_EQ(pathfit_join_segments("/save", {}), fs::path("/save"));
  // A relative base is resolved against the current directory, so the result is an absolute path
  // either way.
  EXPECT_EQ(pathfit_join_segments("rel", {"a"}), fs::current_path() / "rel" / "a");
}

TEST(ReceiverPathfit, ReceiverDirForBuildsTheTransferFolder) {
  ReceivedContextDto ctx;
  ctx.sessionId = "s-7f3k";
  // The three levels are the month, the label from pathfit_folder_label and the label from
  // pathfit_sender_label.
  EXPECT_EQ(receiver_dir_for("/save", ctx, kMarch7),
            fs::path("/save/2026-03/Direct/2026-03-07 14.05 Visitor 7f3k"));

  // Sender texts cannot climb: each segment keeps only its last component.
  ctx.room = ReceivedRoomRef{.id = "room:1/../..", .name = ""};
  ctx.sender.name = "A/../../b";
  // The blank room name hands over to the id, whose last component ".." becomes "file". The sender
  // label is cleaned as one text, so the cut at its last slash also removes the time stamp and
  // leaves "b 7f3k".
  EXPECT_EQ(receiver_dir_for("/save", ctx, kMarch7), fs::path("/save/2026-03/file/b 7f3k"));
}

TEST(ReceiverPathfit, NormalizeIsLexical) {
  struct Case {
    std::string in, out;
  };
  // Steps above the root vanish, but steps above the start of a relative path are kept:
  // "a/../../b" becomes "../b". Unlike lexically_normal in the standard library, a path that
  // cancels out is empty and not ".", and a slash at the end is dropped.
  const std::vector<Case> cases = {
      {"/a/./b/../c", "/a/c"}, {"/../a", "/a"},     {"/..", "/"},       {"a/../../b", "../b"},
      {"../../x", "../../x"},  {"a/b/..", "a"},     {"/a/b/", "/a/b"},  {"a//b", "a/b"},
      {"", ""},                {"a/..", ""},        {"./.", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pathfit_normalize(c.in), fs::path(c.out)) << c.in;

  EXPECT_EQ(pathfit_absolute("/x/../y"), fs::path("/y"));
  EXPECT_EQ(pathfit_absolute("x/../y"), fs::current_path() / "y");
}

TEST(ReceiverPathfit, IsWithinComparesComponents) {
  struct Case {
    std::string base, path;
    bool within;
  };
  // Both paths are normalized before they are compared, so "/save/a/../../etc" counts as "/etc"
  // and lies outside. Whole components must match, because a plain text prefix would accept
  // "/saved" under "/save". The base counts as being within itself.
  const std::vector<Case> cases = {
      {"/save", "/save", true},
      {"/save", "/save/a/b", true},
      {"/save/", "/save/a", true},
      {"/save", "/save/a/../../etc", false},
      {"/save", "/save/../save/x", true},
      {"/save", "/saved", false},
      {"/save/a", "/save", false},
      {"/", "/anything", true},
      {"rel", "rel/x", true},
      {"rel", "../x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pathfit_is_within(c.base, c.path), c.within) << c.base << " " << c.path;
}

}  // namespace
}  // namespace pellacrest::receiver
