// The transfer sink end to end in a temporary save folder: open checks, part files and their
// digests, finishing into final names, "_blocked", sidecars and the download mark, links
// inside the save folder, the fault seam, aborts, roots, and the stale sweep.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "receiver/receiver_log.hpp"
#include "receiver/sink/sink.hpp"
#include "receiver/sink/sweep.hpp"
#include "receiver/store/received_log.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json_write.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/small_fs.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The owner label that the helpers below pass; a sink answers only to the label that opened it.
constexpr std::string_view kEngine = "receiver-engine";
// "xf_" and 26 upper-case characters without the letter I. The refused ids in the first test each
// break one of these rules.
const std::string kXfer = "xf_0123456789ABCDEFGHJKMNPQRS";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Every name below `dir`, relative, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  // A missing folder counts as empty, so tests can check that nothing was created without knowing
  // whether the folder exists. Folders are listed as well as files, and linked folders are not
  // entered.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

core::ByteView bytes_of(std::string_view s) { return core::as_bytes(s); }

// Gives each test a private folder holding a save folder and an "outside" one beside it, and a
// registry whose file system can be told to fail. The helpers report a failed call as a test
// failure and go on with a default value.
class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pellacrest-sink-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable string, which then
    // holds the real name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    save_ = root_ / "save";
    outside_ = root_ / "outside";
    fs::create_directories(save_);
    fs::create_directories(outside_);
    // Only the path is set. Creating this folder is the sink's work, and some tests check that it
    // did not happen.
    session_ = save_ / "2026-03" / "Direct" / "2026-03-07 14.05 Visitor 7f3k";
  }
  void TearDown() override { fs::remove_all(root_); }

  SinkOpenRequest request(const std::vector<std::pair<std::string, std::uint64_t>>& files,
                          const fs::path& dir) {
    SinkOpenRequest r;
    r.v = 1;
    r.xfer = kXfer;
    r.dir = dir.string();
    // Indexes rise from 0 and the total is the sum of the sizes, so a request is valid until a
    // test changes one part of it.
    for (std::uint64_t i = 0; i < files.size(); ++i) {
      r.files.push_back(ManifestFileDto{i, files[i].first, files[i].second, std::nullopt});
      r.totalBytes += files[i].second;
    }
    r.meta.session = "sess-7f3k";
    return r;
  }
  SinkOpenRequest request(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    return request(files, session_);
  }

  std::uint64_t open(const SinkOpenRequest& r) {
    auto id = sink_open(*reg_, save_, r, kEngine);
    EXPECT_TRUE(id.has_value()) << id.error();
    // Zero marks a failed open; real ids begin at 1.
    return id.value_or(0);
  }

  void write_chunks(std::uint64_t id, std::uint64_t file, std::string_view content, std::size_t chunk) {
    // Sends the content in order from offset 0. The last chunk may be shorter: "first" in chunks
    // of 2 goes out as 2, 2 and 1 bytes. Empty content makes no write at all.
    for (std::size_t at = 0; at < content.size(); at += chunk) {
      auto w = sink_write(*reg_, id, file, at, bytes_of(content.substr(at, chunk)), kEngine);
      ASSERT_TRUE(w.has_value()) << w.error();
    }
  }

  SavedOutcome finish(std::uint64_t id, std::uint64_t file) {
    auto out = sink_finish(*reg_, id, file, kEngine);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or(SavedOutcome{});
  }

  // Gives access to a sink's inner state. No lock is held once this returns, so the reference is
  // good only while the sink stays registered and no other thread uses it. An unknown id throws.
  Sink& sink_of(std::uint64_t id) {
    auto sinks = reg_->sinks.lock_ignoring_poison();
    return sinks->at(id).sink->lock_ignoring_poison().get();
  }

  fs::path root_, save_, outside_, session_;
  // Declared before the registry because members are initialized in this order and the registry is
  // built from it.
  std::shared_ptr<FaultSinkFs> fs_ = std::make_shared<FaultSinkFs>();
  std::shared_ptr<SinkRegistry> reg_ = sink_registry_new(fs_);
};

TEST_F(SinkTest, OpenRefusesBadRequestsAndCreatesNothing) {
  struct Case {
    const char* what;
    std::function<void(SinkOpenRequest&)> edit;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"version 2", [](auto& r) { r.v = 2; }, "unsupported_sink_protocol_version"},
      {"lower-case xfer", [](auto& r) { r.xfer = "xf_0123456789abcdefghjkmnpqrs"; },
       "invalid_xfer"},
      {"xfer with I", [](auto& r) { r.xfer = "xf_0123456789ABCDEFGHIKMNPQRS"; }, "invalid_xfer"},
      {"xfer too short", [](auto& r) { r.xfer = "xf_0123"; }, "invalid_xfer"},
      {"empty dir", [](auto& r) { r.dir.clear(); }, "invalid_dir"},
      {"dir of 1025 units", [](auto& r) { r.dir = "/" + std::string(1024, 'd'); }, "invalid_dir"},
      {"meta link label", [](auto& r) { r.meta.link = SidecarLink{"l", std::string(81, 'x'), {}}; },
       "invalid_link_label"},
      {"no files", [](auto& r) { r.files.clear(); r.totalBytes = 0; },
       "manifest_file_count_out_of_range"},
      {"201 files",
       [](auto& r) {
         r.files.clear();
         // One file more than the 200 allowed. The sizes and the total are all zero, so the count
         // is the only thing wrong.
         for (std::uint64_t i = 0; i < 201; ++i) r.files.push_back({i, "f", 0, std::nullopt});
         r.totalBytes = 0;
       },
       "manifest_file_count_out_of_range"},
      {"indexes 0, 0", [](auto& r) { r.files[1].i = 0; }, "manifest_indexes_not_dense"},
      {"indexes 0, 2", [](auto& r) { r.files[1].i = 2; }, "manifest_indexes_not_dense"},
      {"empty name", [](auto& r) { r.files[0].name.clear(); }, "manifest_file_name_out_of_range"},
      {"name of 256 units", [](auto& r) { r.files[0].name = std::string(254, 'n') + "\U0001F600"; },
       "manifest_file_name_out_of_range"},
      {"mime of 81 units", [](auto& r) { r.files[0].mime = std::string(81, 'm'); },
       "manifest_file_mime_out_of_range"},
      {"size overflow", [](auto& r) { r.files[0].size = UINT64_MAX; }, "manifest_size_overflow"},
      {"over 50 GiB",
       [](auto& r) {
         // 50 * 1024^3 bytes, exactly the limit, and the second file adds one byte. The total is
         // set to match, so the refusal comes from the limit and not from a wrong sum.
         r.files[0].size = 53687091200ULL;
         r.files[1].size = 1;
         r.totalBytes = 53687091201ULL;
       },
       "inconsistent_manifest"},
      {"total differs", [](auto& r) { r.totalBytes += 1; }, "inconsistent_manifest"},
      {"dir outside", [this](auto& r) { r.dir = outside_.string(); },
       "refused_sink_directory_outside_save_folder"},
      {"dir climbing out", [this](auto& r) { r.dir = (save_ / "2026-03" / ".." / ".." / "outside").string(); },
       "refused_sink_directory_outside_save_folder"},
  };
  for (const Case& c : cases) {
    SinkOpenRequest r = request({{"a.txt", 3}, {"b.txt", 4}});
    c.edit(r);
    auto id = sink_open(*reg_, save_, r, kEngine);
    ASSERT_FALSE(id.has_value()) << c.what;
    EXPECT_EQ(id.error(), c.code) << c.what;
  }
  // The checks run before any folder is made, so even the cases with a valid directory leave
  // nothing behind.
  EXPECT_TRUE(tree(save_).empty());
  EXPECT_TRUE(tree(outside_).empty());
  // Refused opens took no id; ids rise by one.
  EXPECT_EQ(open(request({{"a.txt", 1}})), 1u);
  EXPECT_EQ(open(request({{"a.txt", 1}})), 2u);
}

TEST_F(SinkTest, OneTransferNamesBlocksAndRecordsEveryFile) {
  SinkOpenRequest r = request({{"report.pdf", 5}, {"report.pdf", 6}, {"invoice.pdf.exe", 4}});
  r.files[0].mime = "application/pdf";
  // Both entries are for file 0, with different levels, to see which one reaches the sidecar.
  r.docs = std::vector<DocWireEntryDto>{{0, "1", "passport", "warn", 2, std::vector<std::string>{"blur"}, {}},
                                        {0, "2", "passport", "ok", {}, {}, {}}};
  const std::uint64_t id = open(r);
  // The chunk sizes differ so that files arrive in several pieces as well as in one.
  write_chunks(id, 0, "first", 2);
  write_chunks(id, 1, "second", 4);
  write_chunks(id, 2, "MZ!!", 4);

  const SavedOutcome a = finish(id, 0);
  const SavedOutcome b = finish(id, 1);
  const SavedOutcome c = finish(id, 2);
  EXPECT_EQ(a.name, "report.pdf");
  // The number goes before the extension, and the name the sender gave stays in the declared
  // field.
  EXPECT_EQ(b.name, "report (2).pdf");
  EXPECT_EQ(b.declared, "report.pdf");
  EXPECT_EQ(a.path, (session_ / "report.pdf").string());
  EXPECT_EQ(read_file(session_ / "report (2).pdf"), "second");

  // A dangerous file is still saved, but in "_blocked" under the session folder, and it is never
  // offered for printing.
  EXPECT_EQ(c.path, (session_ / "_blocked" / "invoice.pdf.exe").string());
  EXPECT_EQ(c.blocked, true);
  EXPECT_FALSE(c.printable_candidate);
  EXPECT_EQ(c.risk.level, "danger");
  EXPECT_EQ(c.risk.reasons, std::vector<std::string>{"doubleExt"});
  EXPECT_FALSE(fs::exists(session_ / "invoice.pdf.exe"));
  EXPECT_TRUE(a.printable_candidate);

  // The sidecar is the serialized record and one line feed; its digest is sha256sum's.
  const Sidecar& stored = sink_of(id).finished.at(0).sidecar;
  EXPECT_EQ(read_file(a.sidecarPath), sidecar_serialize(stored) + "\n");
  EXPECT_EQ(stored.checks->at("level"), "warn");  // the first entry for the index won
  EXPECT_EQ(stored.file.mime, "application/pdf");
  // The sidecar holds a risk only when there is one to report; an ordinary file has no such entry.
  EXPECT_FALSE(stored.risk.has_value());
  const Sidecar& blocked = sink_of(id).finished.at(2).sidecar;
  ASSERT_TRUE(blocked.risk.has_value());
  EXPECT_EQ(blocked.risk->blocked, true);

  const bool have_sha256sum = ::access("/usr/bin/sha256sum", X_OK) == 0;
  REQUIRE_PEER(have_sha256sum, "sha256sum (coreutils)");
  // The session folder's name has spaces, so the path must be quoted for the shell.
  const std::string cmd = fmt::format("/usr/bin/sha256sum '{}'", (session_ / "report.pdf").string());
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char hex[65] = {};
  // A SHA-256 digest is 64 hex digits and the tool prints it first. The array's last byte stays
  // zero and ends the string.
  ASSERT_EQ(std::fread(hex, 1, 64, p), 64u);
  ::pclose(p);
  EXPECT_EQ(a.sha256, core::base64url_encode(*core::hex_decode(hex)));
  EXPECT_EQ(stored.file.sha256, a.sha256);
  // 32 bytes in base64url without padding are 43 characters.
  EXPECT_EQ(a.sha256.size(), 43u);

  // The download mark is the origin attribute; no side file stands in for the Windows stream.
  for (const SavedOutcome* o : {&a, &b, &c}) {
    char mark[128];
    // getxattr does not end the value with a zero byte, so the string below is built from the
    // returned length.
    const ssize_t n = ::getxattr(o->path.c_str(), "user.xdg.origin.url", mark, sizeof mark);
    ASSERT_GT(n, 0) << o->path;
    EXPECT_EQ(std::string(mark, static_cast<std::size_t>(n)), "https://pellacrest.app");
  }
  // With all three files finished, no part file may remain anywhere in the save folder.
  for (const std::string& name : tree(save_)) {
    EXPECT_EQ(name.find("Zone.Identifier"), std::string::npos) << name;
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
}

TEST_F(SinkTest, OutcomeAndRecordJson) {
  // The question mark is replaced by an underscore in the saved name.
  SinkOpenRequest r = request({{"a?.txt", 3}, {"b.txt", 1}});
  r.meta.sender = SidecarSender{"dv_1", "Ana", {}, {}, {}};
  r.meta.link = SidecarLink{"lk_1", "Front desk", {}};
  // An empty entry is treated like a missing one and adds no key to the record.
  r.meta.entry = "";
  const std::uint64_t id = open(r);
  write_chunks(id, 0, "abc", 3);
  const ordered_json out = saved_outcome_to_json(finish(id, 0));
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  // ordered_json keeps insertion order, so this fixes the order of the keys as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"i", "path", "name", "declared", "size", "sha256", "root",
                                            "sidecarPath", "risk", "record", "printable_candidate",
                                            "xfer"}));
  EXPECT_EQ(out["name"], "a_.txt");
  EXPECT_EQ(out["risk"], ordered_json::parse(R"({"level":"ok","reasons":[]})"));
  const ordered_json& rec = out["record"];
  keys.clear();
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "at", "path", "folder", "name", "declared",
                                            "size", "sha256", "sessionId", "sender", "link"}));
  EXPECT_EQ(rec["event"], "file.received");
  EXPECT_EQ(rec["folder"], session_.string());
  EXPECT_EQ(rec["link"], "lk_1");
  // Sender fields that were not set are left out, not written as null.
  EXPECT_EQ(rec["sender"], ordered_json::parse(R"({"device":"dv_1","name":"Ana"})"));

  ASSERT_TRUE(sink_abort_file(*reg_, id, 1, kEngine).has_value());
  // A cancelled file still gives a full outcome with empty values and a null record. The
  // "cancelled" key appears only here, and "declared" is missing.
  const ordered_json cancelled = saved_outcome_to_json(finish(id, 1));
  EXPECT_EQ(cancelled, ordered_json::parse(R"({"i":1,"path":"","name":"","size":0,"sha256":"",
      "root":"","sidecarPath":"","risk":{"level":"ok","reasons":[]},"record":null,
      "printable_candidate":false,"xfer":"","cancelled":true})"));
}

TEST_F(SinkTest, NamesTakenOnDiskOrClaimedMoveToTheNextAlternative) {
  fs::create_directories(session_);
  // A sidecar without its file is enough to make the name count as taken, otherwise publishing
  // would overwrite it.
  write_file(session_ / "notes.txt.pellacrest.json", "{}");  // a leftover sidecar alone
  const std::uint64_t id = open(request({{"notes.txt", 1}, {"Report.PDF", 1}, {"deep.txt", 1}}));
  {
    // Claims are full paths in lower case, so "Report.PDF" collides with a claimed "REPORT.pdf"
    // although neither is on disk. The guard's block ends before finishing, which needs the same
    // lock.
    auto claimed = reg_->claimed.lock();
    (*claimed)->insert(core::to_lower_full((session_ / "REPORT.pdf").string()));
  }
  for (std::uint64_t f = 0; f < 2; ++f) write_chunks(id, f, "x", 1);
  EXPECT_EQ(finish(id, 0).name, "notes (2).txt");
  EXPECT_EQ(finish(id, 1).name, "Report (2).PDF");
  EXPECT_EQ(read_file(session_ / "notes.txt.pellacrest.json"), "{}");
  // Claims are released after publishing.
  EXPECT_EQ(reg_->claimed.lock().value()->size(), 1u);
}

TEST_F(SinkTest, DeepSessionFolderKeepsEightUnitsForTheName) {
  // The two long folder names use up the path budget, so the file name is cut to its minimum. The
  // extension counts toward the eight units: "aver" and ".txt".
  const fs::path deep = save_ / std::string(120, 'a') / std::string(120, 'b');
  const std::uint64_t id = open(request({{"averylongname.txt", 1}}, deep));
  write_chunks(id, 0, "x", 1);
  const SavedOutcome o = finish(id, 0);
  EXPECT_EQ(o.name, "aver.txt");  // the path is over budget: the minimum of 8 units
}

TEST_F(SinkTest, LinksBelowTheSaveFolderAreRefused) {
  // The link is at the month level, where the sink would otherwise go through it and create
  // folders outside.
  fs::create_symlink(outside_, save_ / "2026-03");
  auto id = sink_open(*reg_, save_, request({{"a.txt", 1}}), kEngine);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "refused_sink_directory_outside_save_folder");
  EXPECT_TRUE(tree(outside_).empty());

  // The save folder itself may be a link the person chose.
  fs::remove(save_ / "2026-03");
  const fs::path real_save = root_ / "real-save";
  fs::create_directories(real_save);
  fs::create_symlink(real_save, root_ / "linked-save");
  // The link is now the save folder itself and the request's path goes through it. This is
  // accepted, and the folders appear at the link's target.
  SinkOpenRequest r = request({{"a.txt", 1}}, root_ / "linked-save" / "2026-03" / "t");
  auto ok = sink_open(*reg_, root_ / "linked-save", r, kEngine);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(fs::is_directory(real_save / "2026-03" / "t"));
}

TEST_F(SinkTest, SessionFolderSwappedForALinkLeavesTheOutsideUntouched) {
  const std::uint64_t id = open(request({{"a.txt", 4}, {"b.txt", 2}}));
  // Opens the part of the first file before the folder is swapped. The second file gets its first
  // byte only afterwards, so both situations are covered.
  write_chunks(id, 0, "ab", 2);
  fs::rename(session_, root_ / "moved");
  // From here on the session path leads outside, so work done by path would land there.
  fs::create_symlink(outside_, session_);
  write_chunks(id, 0, "cdcd", 2);  // rewrites the first half, so finishing reads the part again
  write_chunks(id, 1, "ef", 2);
  const SavedOutcome a = finish(id, 0);
  const SavedOutcome b = finish(id, 1);
  EXPECT_TRUE(tree(outside_).empty());
  // Both files end up in the renamed folder: the sink keeps working in the folder it opened, not
  // in whatever the path names now.
  EXPECT_EQ(read_file(root_ / "moved" / "a.txt"), "cdcd");
  EXPECT_TRUE(fs::exists(root_ / "moved" / "b.txt.pellacrest.json"));
  EXPECT_EQ(a.sha256, core::base64url_encode(core::sha256(bytes_of("cdcd"))));
  EXPECT_FALSE(b.sha256.empty());
}

TEST_F(SinkTest, LinkRefusedAndANameAppearingBeforePublishKeepsThatFile) {
  // Refuses the hard link, which leaves the rename without replacing as the way to publish.
  fs_->link_error = EXDEV;
  // Creates the wanted name at the last moment, after the sink has found it free. O_EXCL makes
  // sure that the file is really new.
  fs_->before_publish = [](int dir, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "theirs", 6), 6);
    ::close(fd);
  };
  const std::uint64_t id = open(request({{"report.pdf", 4}}));
  write_chunks(id, 0, "mine", 4);
  const SavedOutcome o = finish(id, 0);
  // The clash is noticed by the publishing step itself, which moves on to the next free name and
  // leaves the other file as it was.
  EXPECT_EQ(o.name, "report (2).pdf");
  EXPECT_EQ(read_file(session_ / "report.pdf"), "theirs");
  EXPECT_EQ(read_file(session_ / "report (2).pdf"), "mine");
  EXPECT_EQ(fs_->renames, 1);
  // No sidecar may appear beside the foreign file, as it would describe content that is not there.
  EXPECT_FALSE(fs::exists(session_ / "report.pdf.pellacrest.json"));
}

TEST_F(SinkTest, PublishFailures) {
  struct Case {
    int link_error, rename_error;
    std::string text;
    int links;
  };
  // EPERM on the link leads to the rename, whose own error is then reported. EACCES does not lead
  // there, so the link's error is final.
  const std::vector<Case> cases = {
      // A file system refusing the no-replace flag fails at once, never a replacing rename.
      {EPERM, EINVAL, "publish received file failed: " + errno_text(EINVAL), 1},
      {EACCES, 0, "publish received file failed: " + errno_text(EACCES), 1},
      // A name taken again at every attempt: 65 attempts, then the error.
      {EEXIST, 0, "publish received file failed: " + errno_text(EEXIST), 65},
  };
  for (const Case& c : cases) {
    fs_->link_error = c.link_error;
    fs_->rename_noreplace_error = c.rename_error;
    // The counter belongs to the shared file system object, so it starts again for each case.
    fs_->links = 0;
    const std::uint64_t id = open(request({{"a.txt", 1}}));
    write_chunks(id, 0, "x", 1);
    auto out = sink_finish(*reg_, id, 0, kEngine);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.text);
    EXPECT_EQ(fs_->links, c.links) << c.text;
    // A failed publish gives up its claim, otherwise the name would stay blocked for the retry
    // below.
    EXPECT_TRUE(reg_->claimed.lock().value()->empty());
    // The part stays for a later finish.
    fs_->link_error = 0;
    fs_->rename_noreplace_error = 0;
    EXPECT_EQ(finish(id, 0).name, "a.txt");
    // Both files are removed so that the next case finds "a.txt" free again.
    fs::remove(session_ / "a.txt");
    fs::remove(session_ / "a.txt.pellacrest.json");
  }
}

TEST_F(SinkTest, NoUserXattrsStillPublishes) {
  // The download mark cannot be set on every file system, so a refusal there must not stop the
  // file from being saved.
  fs_->mark_error = ENOTSUP;
  const std::uint64_t id = open(request({{"a.txt", 1}}));
  write_chunks(id, 0, "x", 1);
  const SavedOutcome o = finish(id, 0);
  EXPECT_EQ(read_file(o.path), "x");
  char buf[8];
  // A negative result means that the attribute is missing, so the injected error did reach the
  // marking step.
  EXPECT_LT(::getxattr(o.path.c_str(), "user.xdg.origin.url", buf, sizeof buf), 0);
  EXPECT_EQ(tree(session_), (std::vector<std::string>{"a.txt", "a.txt.pellacrest.json"}));
}

TEST_F(SinkTest, UniqueNamesStopAtTheBound) {
  fs::create_directories(session_);
  write_file(session_ / "r.txt", "");
  // With the plain name, this takes every alternative up to "r (9999).txt", the last one that is
  // tried.
  for (int n = 2; n <= 9999; ++n) write_file(session_ / fmt::format("r ({}).txt", n), "");
  const std::uint64_t id = open(request({{"r.txt", 1}}));
  write_chunks(id, 0, "x", 1);
  auto out = sink_finish(*reg_, id, 0, kEngine);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "publish received file failed: no free file name");
  // The search fails before publishing starts, so no link is attempted.
  EXPECT_EQ(fs_->links, 0);
}

TEST_F(SinkTest, DigestsInAnyWriteOrder) {
  // 3017 bytes, so in chunks of 1000 the last one has 17.
  std::string content(3 * 1000 + 17, '\0');
  core::random_fill(std::span(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));
  const std::string expect = core::base64url_encode(core::sha256(bytes_of(content)));
  const std::uint64_t id = open(request({{"in.bin", content.size()}, {"out.bin", content.size()},
                                         {"empty.bin", 0}}));
  write_chunks(id, 0, content, 1000);
  // Writes that arrive in order are hashed on the way, so the flag is still set and the digest
  // need not be read back from disk.
  EXPECT_TRUE(sink_of(id).parts.at(0).hashing);

  // Chunk 1 before chunk 0, then an overlapping rewrite.
  const std::string_view c = content;
  // The first write starts at 1000, which breaks the order at once. The last one covers bytes 500
  // to 1499 again with the same content, so the file still equals the original.
  for (std::size_t at : {1000u, 0u, 2000u, 3000u, 500u}) {
    auto w = sink_write(*reg_, id, 1, at, bytes_of(c.substr(at, 1000)), kEngine);
    ASSERT_TRUE(w.has_value()) << w.error();
  }
  // Once the order is broken the running digest is given up. Finishing must then compute it from
  // the part file and reach the same value.
  EXPECT_FALSE(sink_of(id).parts.at(1).hashing);
  EXPECT_EQ(finish(id, 0).sha256, expect);
  EXPECT_EQ(finish(id, 1).sha256, expect);
  // A file declared with size 0 finishes without any write and gets the digest of empty input.
  EXPECT_EQ(finish(id, 2).sha256, core::base64url_encode(core::sha256({})));
}

TEST_F(SinkTest, WriteAndFinishRules) {
  const std::uint64_t id = open(request({{"a.txt", 4}, {"b.txt", 2}, {"c.txt", 3}}));
  // Turns a write into a single word or its error text, so each rule takes one line.
  auto err = [&](std::uint64_t f, std::uint64_t off, std::string_view data) {
    auto w = sink_write(*reg_, id, f, off, bytes_of(data), kEngine);
    return w ? std::string("ok") : w.error();
  };
  EXPECT_EQ(err(0, 0, "abcd"), "ok");  // ends exactly at the declared size
  // Offset 1 and four bytes end at 5, one past the declared 4.
  EXPECT_EQ(err(0, 1, "abcd"), "write beyond declared size for file 0");
  // The end would wrap around to a small number and pass the size check, so the overflow has to be
  // caught first.
  EXPECT_EQ(err(0, UINT64_MAX, "ab"), "offset overflow");
  EXPECT_EQ(err(7, 0, "a"), "manifest has no file");
  EXPECT_EQ(sink_write(*reg_, id, 0, 0, bytes_of("a"), "other").error(), "not_owner");
  EXPECT_EQ(sink_write(*reg_, 99, 0, 0, bytes_of("a"), kEngine).error(), "unknown sink id");

  // File 2 is declared with three bytes, so unlike an empty file it cannot be finished without a
  // write.
  EXPECT_EQ(sink_finish(*reg_, id, 2, kEngine).error(), "file has no written bytes");
  EXPECT_EQ(sink_finish(*reg_, id, 9, kEngine).error(), "manifest has no file 9");
  EXPECT_EQ(err(1, 0, "b"), "ok");
  EXPECT_EQ(sink_finish(*reg_, id, 1, kEngine).error(), "size mismatch: 1 != 2");
  EXPECT_EQ(err(1, 1, "b"), "ok");  // more writes after a mismatch
  const SavedOutcome b = finish(id, 1);
  // A second finish returns the stored outcome and does not publish again.
  EXPECT_EQ(saved_outcome_to_json(finish(id, 1)), saved_outcome_to_json(b));  // repeatable
  EXPECT_EQ(err(1, 0, "b"), "part file already closed");  // finished: no stray part
  // The three are the open part of the first file, the finished "b.txt" and its sidecar.
  EXPECT_EQ(tree(session_).size(), 3u);

  ASSERT_TRUE(sink_abort_file(*reg_, id, 1, kEngine).has_value());  // finished: no change
  EXPECT_FALSE(finish(id, 1).cancelled);
  // This file was never written. Cancelling it still blocks later writes, and finishing it reports
  // the cancel.
  ASSERT_TRUE(sink_abort_file(*reg_, id, 2, kEngine).has_value());
  EXPECT_EQ(err(2, 0, "c"), "file 2 was cancelled");
  EXPECT_TRUE(finish(id, 2).cancelled);
  // An index the manifest does not have is accepted and remembered, not refused.
  ASSERT_TRUE(sink_abort_file(*reg_, id, 150, kEngine).has_value());  // unknown index
  EXPECT_TRUE(sink_of(id).cancelled.contains(150));
}

TEST_F(SinkTest, AbortByOwnerDeletesPartsAndKeepsFinishedFiles) {
  const std::uint64_t mine = open(request({{"done.txt", 2}, {"half.txt", 4}}));
  // A second sink in its own folder with another owner, to show that the first abort does not
  // reach it.
  auto other = sink_open(*reg_, save_, request({{"x.txt", 2}}, save_ / "2026-03" / "other"), "someone-else");
  ASSERT_TRUE(other.has_value());
  write_chunks(mine, 0, "ok", 2);
  finish(mine, 0);
  write_chunks(mine, 1, "ha", 2);
  ASSERT_TRUE(sink_write(*reg_, *other, 0, 0, bytes_of("x"), "someone-else").has_value());

  sink_abort_owned_by(*reg_, kEngine);
  EXPECT_EQ(tree(session_), (std::vector<std::string>{"done.txt", "done.txt.pellacrest.json"}));
  // The whole sink is removed, finished files included, so its id is unknown even to its owner.
  // What was published stays on disk.
  EXPECT_EQ(sink_write(*reg_, mine, 1, 2, bytes_of("lf"), kEngine).error(), "unknown sink id");
  EXPECT_EQ(tree(save_ / "2026-03" / "other").size(), 1u);  // another owner's part stays

  // Aborts without regard to the owner, so the other sink's part goes as well.
  sink_abort_all(*reg_);
  EXPECT_TRUE(tree(save_ / "2026-03" / "other").empty());
  EXPECT_EQ(sink_abort(*reg_, *other, "someone-else").error(), "unknown sink id");
}

TEST_F(SinkTest, AbortSinkAndAttachRoots) {
  // Sink 42 does not exist, yet the error is about the number of roots: the limit of 200 is
  // checked before the id.
  EXPECT_EQ(sink_attach_roots(*reg_, 42, std::vector<TransferRoot>(201), kEngine).error(),
            "too many transfer roots");
  const std::uint64_t id = open(request({{"a.txt", 1}, {"b.txt", 1}}));
  write_chunks(id, 0, "a", 1);
  const SavedOutcome before = finish(id, 0);
  const std::string sidecar_before = read_file(before.sidecarPath);

  // Only file 1 gets a root here, and it has no sidecar yet, so the sidecar of file 0 must stay
  // byte for byte the same.
  ASSERT_TRUE(sink_attach_roots(*reg_, id, {{1, "r1"}}, kEngine).has_value());  // unfinished only
  EXPECT_EQ(read_file(before.sidecarPath), sidecar_before);

  const std::vector<TransferRoot> roots = {{0, "root-a"}, {1, "root-b"}};
  ASSERT_TRUE(sink_attach_roots(*reg_, id, roots, kEngine).has_value());
  // The stored outcome is updated too, so finishing again returns the new root.
  EXPECT_EQ(finish(id, 0).root, "root-a");
  auto sc = sidecar_from_bytes(read_file(before.sidecarPath));
  ASSERT_TRUE(sc.has_value());
  ASSERT_TRUE(sc->transfer.has_value());
  // The sidecar of one file lists the roots of the whole transfer, even for the file that is not
  // finished.
  EXPECT_EQ(sc->transfer->roots.size(), 2u);
  EXPECT_EQ(sc->receivedAt, sc->transfer->finishedAt);
  EXPECT_FALSE(sc->transfer->receipt.has_value());

  // All bytes of the second file are written but it is not finished, so the abort deletes its part
  // and keeps only the first file.
  write_chunks(id, 1, "b", 1);
  ASSERT_TRUE(sink_abort(*reg_, id, kEngine).has_value());
  EXPECT_EQ(tree(session_), (std::vector<std::string>{"a.txt", "a.txt.pellacrest.json"}));
  EXPECT_EQ(sink_finish(*reg_, id, 1, kEngine).error(), "unknown sink id");
}

TEST_F(SinkTest, OpenRequestFromThePayload) {
  const ordered_json payload = ordered_json::parse(read_file(
      fs::path(PELLACREST_TEST_DATA) / "receiver" / "sink_open_valid.json"));
  auto r = sink_open_record_read(payload);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->v, 1u);
  EXPECT_FALSE(r->files.empty());
  std::uint64_t sum = 0;
  for (const auto& f : r->files) sum += f.size;
  EXPECT_EQ(sum, r->totalBytes);

  ordered_json bad = payload;
  bad["v"] = 2;
  // The reader refuses the version itself, with a code of its own that differs from the one
  // sink_open gives.
  EXPECT_EQ(sink_open_record_read(bad).error(), "invalid_version");
}

// The stale sweep over a table of files with set modification times.
TEST_F(SinkTest, SweepRemovesOnlyStaleTemporaryNames) {
  // A fixed time handed to the sweep, so the ages below are exact and do not depend on the clock.
  const std::int64_t now = 1772892359999;
  const std::int64_t day = kSweepCutoffMs;
  struct Entry {
    std::string path;
    std::int64_t age_ms;
    bool removed;
  };
  const std::string part = ".0." + kXfer + ".k3J9_aQx2bLm.part";
  // A file must be older than the cutoff, not just as old: one millisecond decides between the
  // first two. The name must have the full shape, and the folder must lie under a real month name
  // and not too deep. Hidden folders are skipped. Files without a temporary name stay at any age.
  const std::vector<Entry> entries = {
      {"2026-03/Direct/t1/" + part, day + 1, true},
      {"2026-03/Direct/t2/" + part, day, false},
      {"2026-03/Direct/t3/" + part, -5000, false},  // in the future
      {"2026-03/Direct/t4/.1.xf_A.abcde.part", day * 3, false},  // fourth piece of 5
      {"2026-03/Direct/t4/photo.jpg.pellacrest.json", day * 3, false},
      {"2026-03/Direct/t4/photo.jpg.pellacrest.json.Ab3_-x.tmp", day * 3, true},
      {"2026-03/Direct/t4/photo.jpg", day * 3, false},
      {"2026-03/" + part, day * 3, true},
      {"2026-03/Direct/t5/_blocked/" + part, day * 3, false},  // depth 4
      {"2026-03/x/y/z/" + part, day * 3, false},
      {"2026-03/.hidden/" + part, day * 3, false},
      {"2026-3/Direct/t/" + part, day * 3, false},
      {"2026_03/Direct/t/" + part, day * 3, false},
  };
  for (const Entry& e : entries) {
    const fs::path p = save_ / e.path;
    fs::create_directories(p.parent_path());
    write_file(p, "x");
    const std::int64_t mtime = now - e.age_ms;
    // Splits milliseconds into seconds and nanoseconds: 1772892359999 becomes 1772892359 s and
    // 999000000 ns. Both entries, access and modification time, get the same value.
    const struct timespec times[2] = {{mtime / 1000, (mtime % 1000) * 1000000},
                                      {mtime / 1000, (mtime % 1000) * 1000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  }
  // A linked folder is neither followed nor removed.
  const fs::path linked_target = outside_ / "t";
  fs::create_directories(linked_target);
  write_file(linked_target / part, "x");
  // Time zero is older than any cutoff used here, so only the link can keep this file from being
  // removed.
  const struct timespec old[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (linked_target / part).c_str(), old, 0), 0);
  // One link stands in place of a transfer folder and the next in place of a month folder, so both
  // levels are tried.
  fs::create_symlink(linked_target, save_ / "2026-03" / "Direct" / "linked");
  fs::create_symlink(outside_, save_ / "2026-04");

  const std::uint64_t removed = sink_sweep_month_folders(*posix_sink_fs(), save_, day, now);
  std::uint64_t expected = 0;
  for (const Entry& e : entries) {
    EXPECT_EQ(fs::exists(save_ / e.path), !e.removed) << e.path;
    // The sweep counts the files it removes, not the folders, which makes three here.
    expected += e.removed ? 1 : 0;
  }
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::exists(linked_target / part));
  EXPECT_TRUE(fs::is_symlink(save_ / "2026-03" / "Direct" / "linked"));
  // The transfer folder emptied by the sweep goes; its label and month folders stay.
  EXPECT_FALSE(fs::exists(save_ / "2026-03" / "Direct" / "t1"));
  EXPECT_TRUE(fs::exists(save_ / "2026-03" / "Direct" / "t2"));
  EXPECT_TRUE(fs::exists(save_ / "2026-03"));
}

// A part of the declared size with bytes never written is refused; the holes can still be filled.
TEST_F(SinkTest, HolesAreIncompleteAndNothingIsPublished) {
  const std::uint64_t mib = 1048576;
  const std::uint64_t id = open(request({{"big.bin", mib}, {"pieces.bin", 15}}));
  // Writing only the last byte gives the part its full size of 1 MiB while everything before it is
  // a hole. The size alone therefore cannot show that a file is complete.
  ASSERT_TRUE(sink_write(*reg_, id, 0, mib - 1, bytes_of("z"), kEngine).has_value());
  auto sparse = sink_finish(*reg_, id, 0, kEngine);
  ASSERT_FALSE(sparse.has_value());
  EXPECT_EQ(sparse.error(), "incomplete");
  EXPECT_FALSE(fs::exists(session_ / "big.bin"));
  EXPECT_FALSE(fs::exists(session_ / "big.bin.pellacrest.json"));

  std::string content(mib, 'a');
  content.back() = 'z';
  // Fills everything before the last byte, which is already there, so the file becomes complete
  // without starting again.
  write_chunks(id, 0, std::string_view(content).substr(0, mib - 1), 65536);
  EXPECT_EQ(finish(id, 0).sha256, core::base64url_encode(core::sha256(bytes_of(content))));

  // Overlapping and out-of-order writes count each byte once.
  struct Step {
    std::uint64_t at;
    std::string_view bytes;
    std::string finish;
  };
  // After the first write the part ends at 5. The second makes it 15 long, but 5 to 9 are missing.
  // The third covers up to 7, and the fourth adds nothing new. By then 22 bytes have been sent but
  // only 13 different ones, so a plain sum would wrongly pass. The last write fills 8 and 9.
  const std::vector<Step> steps = {{0, "01234", "size mismatch: 5 != 15"},
                                   {10, "abcde", "incomplete"},
                                   {3, "34567", "incomplete"},
                                   {0, "0123456", "incomplete"},
                                   {7, "789", "ok"}};
  // A refused finish changes nothing, so each step goes on from the same part.
  for (const Step& s : steps) {
    ASSERT_TRUE(sink_write(*reg_, id, 1, s.at, bytes_of(s.bytes), kEngine).has_value());
    auto r = sink_finish(*reg_, id, 1, kEngine);
    EXPECT_EQ(r ? std::string("ok") : r.error(), s.finish) << s.at;
  }
  EXPECT_EQ(read_file(session_ / "pieces.bin"), "0123456789abcde");
}

// The disk fills up between the published file and its sidecar: a real tmpfs, not a seam.
TEST_F(SinkTest, FullDiskBetweenFileAndSidecarIsOneClearOutcome) {
  pellacrest::testing::SmallTmpfs disk(256 * 1024);
  REQUIRE_PEER(disk.ok(), "a tmpfs mount (run as root)");
  const fs::path save = disk.dir() / "save";
  const fs::path session = save / "2026-03" / "Direct" / "t";
  SinkOpenRequest r = request({{"scan.pdf", 8192}}, session);
  auto id = sink_open(*reg_, save, r, kEngine);
  ASSERT_TRUE(id.has_value()) << id.error();
  write_chunks(*id, 0, std::string(8192, 'p'), 4096);
  // The part's data is already stored when the disk fills, so publishing needs no new data blocks,
  // but the sidecar does.
  ASSERT_TRUE(disk.fill());

  const std::string saved_only = "file saved without its record: sidecar write failed: No space left on device";
  // The second attempt must give the same error and must not publish the file again under "scan
  // (2).pdf".
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto first = sink_finish(*reg_, *id, 0, kEngine);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), saved_only);
    EXPECT_EQ(read_file(session / "scan.pdf"), std::string(8192, 'p'));
    EXPECT_EQ(tree(session), std::vector<std::string>{"scan.pdf"});  // no temporary, no sidecar
  }

  disk.drain();
  // The same id can still be finished once there is room. This writes the missing sidecar for the
  // file already in place.
  auto retried = sink_finish(*reg_, *id, 0, kEngine);
  ASSERT_TRUE(retried.has_value()) << retried.error();
  ASSERT_TRUE(fs::exists(retried->sidecarPath));
  auto sc = sidecar_from_bytes(read_file(retried->sidecarPath));
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->file.sha256, retried->sha256);
  EXPECT_EQ(tree(session), (std::vector<std::string>{"scan.pdf", "scan.pdf.pellacrest.json"}));
}

// A sender can name a file like the sweep's temporaries; it is renamed at receipt, so the sweep
// days later leaves it and its sidecar alone.
TEST_F(SinkTest, NamesShapedLikeTemporariesAreChangedAtReceiptAndSurviveTheSweep) {
  const std::string part_like = ".0." + kXfer + ".abcdefghijkl.part";
  const std::string tmp_like = "notes.pellacrest.json.abcdefgh.tmp";
  const std::uint64_t id = open(request({{part_like, 1}, {tmp_like, 1}, {"plain.part", 1}}));
  for (std::uint64_t f = 0; f < 3; ++f) write_chunks(id, f, "x", 1);
  const SavedOutcome a = finish(id, 0);
  const SavedOutcome b = finish(id, 1);
  const SavedOutcome c = finish(id, 2);
  // An underscore in front is enough here, because a part file's name has to begin with a dot.
  EXPECT_EQ(a.name, "_" + part_like);
  EXPECT_EQ(a.declared, part_like);
  // The dot before the random piece is replaced, which breaks the shape of a temporary sidecar.
  EXPECT_EQ(b.name, "notes.pellacrest.json_abcdefgh.tmp");
  // Ending in ".part" alone does not match the shape, so this name is kept.
  EXPECT_EQ(c.name, "plain.part");
  for (const SavedOutcome* o : {&a, &b, &c}) {
    EXPECT_FALSE(sink_is_part_file_name(o->name)) << o->name;
    EXPECT_FALSE(sink_is_temp_sidecar_name(o->name)) << o->name;
  }

  // Three cutoffs ahead, so the files are old enough to be swept and only their names protect
  // them.
  const std::int64_t later = core::now_unix_ms() + 3 * kSweepCutoffMs;
  EXPECT_EQ(sink_sweep_month_folders(*posix_sink_fs(), save_, kSweepCutoffMs, later), 0u);
  for (const SavedOutcome* o : {&a, &b, &c}) {
    EXPECT_TRUE(fs::exists(o->path)) << o->name;
    EXPECT_TRUE(fs::exists(o->sidecarPath)) << o->name;
  }
}

// Under umask 000 what the receiver makes is still its owner's alone: the folders the sink
// makes, received files and sidecars, the received log, the receiver log and its folder, and
// files written through the atomic writer (the configuration among them).
TEST_F(SinkTest, FilesAndFoldersArePrivateWhateverTheUmask) {
  // With no umask the mode asked for at creation is the mode the file gets, so a missing or wide
  // mode shows up. The umask belongs to the whole process and is put back before the checks.
  const mode_t old = ::umask(0);
  const std::uint64_t id = open(request({{"doc.txt", 2}}));
  write_chunks(id, 0, "ok", 2);
  const SavedOutcome o = finish(id, 0);
  const std::int64_t now = core::now_unix_ms();
  ASSERT_TRUE(received_log_append(save_, o.record, now).has_value());
  ReceiverLog log(root_ / "data" / "logs");
  receiver_log_append(log, "info", "file.saved", ordered_json::object());
  ASSERT_TRUE(core::write_file_atomic(root_ / "data" / "receiver-config.json", core::as_bytes(std::string_view("{}")),
                                      core::AtomicWriteOptions{}));
  ::umask(old);

  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Keeps the permission bits and drops the file type.
    return st.st_mode & 0777;
  };
  // The month and label folders are checked too, as the sink makes them on its way to the session
  // folder.
  for (const fs::path& folder : {save_ / "2026-03", save_ / "2026-03" / "Direct", session_, root_ / "data",
                                 root_ / "data" / "logs"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  for (const fs::path& file : {fs::path(o.path), fs::path(o.sidecarPath),
                               save_ / ("received-" + received_log_day(now) + ".jsonl"),
                               receiver_log_file_name(log, 0), root_ / "data" / "receiver-config.json"})
    EXPECT_EQ(mode_of(file), 0600u) << file;
}

TEST(SinkSweepNames, Shapes) {
  struct Case {
    std::string name;
    bool part, tmp;
  };
  // A part name is a dot, digits, the transfer, a random piece of at least six letters, digits,
  // "-" or "_", and a lower-case "part". One piece more or less fails, as does an empty number. A
  // temporary sidecar needs six characters too: "Ab3_-" is one short, "Ab3_-x" fits. The name
  // before ".pellacrest.json" may be empty.
  const std::vector<Case> cases = {
      {".0.xf_0123456789ABCDEFGHJKMNPQRS.k3J9_aQx2bLm.part", true, false},
      {".12.a.abcdef.part", true, false},
      {".1.xf_A.abcde.part", false, false},
      {"0.a.abcdef.part", false, false},
      {".x.a.abcdef.part", false, false},
      {"..a.abcdef.part", false, false},
      {".1.a.abc+ef.part", false, false},
      {".1.a.b.abcdef.part", false, false},
      {".1.a.abcdef.PART", false, false},
      {"a.pellacrest.json.Ab3_-x.tmp", false, true},
      {"a.pellacrest.json.Ab3_-.tmp", false, false},
      {"a.pellacrest.json.tmp", false, false},
      {"a.json.Ab3_-x.tmp", false, false},
      {".pellacrest.json.abcdef.tmp", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sink_is_part_file_name(c.name), c.part) << c.name;
    EXPECT_EQ(sink_is_temp_sidecar_name(c.name), c.tmp) << c.name;
  }
  // Only the shape is checked, four digits, a dash and two digits, so "0000-00" passes although it
  // is no real month.
  for (std::string_view m : {"2026-03", "0000-00"}) EXPECT_TRUE(sink_is_month_folder_name(m)) << m;
  for (std::string_view m : {"2026-3", "2026_03", "2026-031", "20a6-03", "202603-"})
    EXPECT_FALSE(sink_is_month_folder_name(m)) << m;
}

}  // namespace
}  // namespace pellacrest::receiver
