// Finishing a received file: digest, safe unique name, risk, publishing without replacing,
// the sidecar and the download mark.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "receiver/pathfit/pathfit.hpp"
#include "receiver/sink/sink.hpp"
#include "receiver/sink/sweep.hpp"
#include "receiver/service_build_values.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kSidecarSuffix = ".pellacrest.json";
constexpr std::size_t kNameBudget = 240;
constexpr int kMaxAttempt = 63;           // retries after a name taken in between; 65 in all
constexpr std::uint32_t kMaxUnique = 9999;  // "name (9999).ext" is the last alternative
constexpr std::size_t kHashBlock = 65536;
constexpr int kSidecarTempTries = 8;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Keeps the error number beside the text, because sink_finish_file retries on EEXIST and gives up
// on other errors.
struct PublishError {
  int err;
  std::string text;
};

// Only a missing name is free; any other answer keeps the name out of use.
bool name_exists(SinkFs& fsys, int dir, const std::string& name) {
  auto st = fsys.stat_at(dir, name);
  return st || (st.error() != ENOENT && st.error() != ENOTDIR);
}

// Errors meaning "no hard links here" (the Windows codes 1, 5, 17, 50, 87, 120 included).
bool link_unsupported(int err) {
  return err == EXDEV || err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK;
}

// Moves the part to its final name without overwriting. A hard link cannot replace an existing
// name, so it is tried first, and the part's old name is then removed. Where links are not
// supported, a no-replace rename takes over. A failed unlink is ignored, since the file already
// has its final name.
std::expected<void, PublishError> publish(SinkFs& fsys, int from_dir, const std::string& part,
                                          int to_dir, const std::string& name) {
  auto linked = fsys.link(from_dir, part, to_dir, name);
  if (linked) {
    (void)fsys.unlink(from_dir, part);
    return {};
  }
  const int err = linked.error();
  // Real failures end here, EEXIST included, which the caller answers by choosing another name.
  // Only the "no hard links" errors go on to the rename.
  if (!link_unsupported(err)) return std::unexpected(PublishError{err, errno_text(err)});
  if (name_exists(fsys, to_dir, name))
    return std::unexpected(PublishError{EEXIST, "destination exists"});
  // Never a replacing rename: a name taken since the check must stay as it is.
  auto moved = fsys.rename_noreplace(from_dir, part, to_dir, name);
  if (!moved) return std::unexpected(PublishError{moved.error(), errno_text(moved.error())});
  return {};
}

// The slower way to the digest, for parts whose running hash does not cover the whole file. It
// opens the part again by name in the sink's folder and reads block by block, so memory use does
// not grow with the file. An interrupted read is repeated; end of file ends the loop.
std::expected<std::string, std::string> hash_by_reading(SinkFs& fsys, const Sink& sink,
                                                        const PartFile& part) {
  auto fd = fsys.open_read(sink.dir_fd->get(), part.name);
  if (!fd) return fail("cannot re-open part file: " + errno_text(fd.error()));
  core::Sha256Stream hash;
  std::vector<std::uint8_t> block(kHashBlock);
  for (;;) {
    const ssize_t n = ::read(fd->get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read for hash failed: " + errno_text(errno));
    }
    if (n == 0) break;
    hash.update(core::ByteView(block.data(), static_cast<std::size_t>(n)));
  }
  const auto d = hash.digest();
  return core::base64url_encode(d);
}

// Claims are compared by lower-cased full path, so "A.txt" and "a.txt" in one folder count as the
// same name, while equal names in different folders do not collide.
std::string lower_key(const fs::path& path) { return core::to_lower_full(path.string()); }

// The answer for a file that will not be saved: just its index, a null record and the cancelled
// flag.
SavedOutcome cancelled_outcome(std::uint64_t file) {
  SavedOutcome o;
  o.i = file;
  o.record = nullptr;
  o.cancelled = true;
  return o;
}

// Builds the record from the finished sidecar, so name, size and digest agree between the two. The
// time is read again here and may differ slightly from the sidecar's receivedAt.
ReceivedRecord build_record(const Sink& sink, const fs::path& final_path, const Sidecar& sc,
                            const ordered_json* checks) {
  ReceivedRecord r;
  r.at = core::now_unix_ms();
  r.path = final_path.string();
  r.folder = final_path.has_parent_path() ? final_path.parent_path().string() : std::string();
  r.name = sc.file.name;
  r.declared = sc.file.declared;
  r.size = sc.file.bytes;
  r.sha256 = sc.file.sha256;
  if (checks != nullptr) {
    ReceivedRecordChecks c;
    // Values of an unexpected type are passed over instead of making the conversion throw; only
    // string codes are kept.
    if (auto lv = checks->find("level"); lv != checks->end() && lv->is_string())
      c.level = lv->get<std::string>();
    if (auto codes = checks->find("codes"); codes != checks->end() && codes->is_array())
      for (const auto& code : *codes)
        if (code.is_string()) c.codes.push_back(code.get<std::string>());
    r.checks = std::move(c);
  }
  if (sc.risk) {
    FileRiskDto risk = *sc.risk;
    // The sidecar stores blocked as true or false, but the record carries it only when true: a
    // risk that is not "danger" loses its false here.
    if (risk.blocked != std::optional<bool>(true)) risk.blocked.reset();
    r.risk = std::move(risk);
  }
  if (sink.meta.session && !sink.meta.session->empty()) r.sessionId = sink.meta.session;
  r.sender = sink.meta.sender;
  r.room = sink.meta.room;
  if (sink.meta.link) r.link = sink.meta.link->id;
  if (sink.meta.entry && !sink.meta.entry->empty()) r.entry = sink.meta.entry;
  return r;
}

}  // namespace

// The quoted strings are the JSON names, so a change to one changes the output format, while the
// member pointers tie them to the struct. The description is built once, on the first call.
const core::JsonRecord<ReceivedRecordChecks>& ReceivedRecordChecks::json_record() {
  using C = ReceivedRecordChecks;
  static const auto r = core::record<C>("ReceivedRecordChecks", core::optional("level", &C::level),
                                        core::required("codes", &C::codes));
  return r;
}

const core::JsonRecord<ReceivedRecord>& ReceivedRecord::json_record() {
  using R = ReceivedRecord;
  static const auto r = core::record<R>(
      "ReceivedRecord", core::required("event", &R::event), core::required("at", &R::at),
      core::required("path", &R::path), core::required("folder", &R::folder),
      core::required("name", &R::name), core::optional("declared", &R::declared),
      core::required("size", &R::size), core::required("sha256", &R::sha256),
      core::optional("checks", &R::checks), core::optional("risk", &R::risk),
      core::optional("sessionId", &R::sessionId), core::optional("sender", &R::sender),
      core::optional("room", &R::room), core::optional("link", &R::link),
      core::optional("entry", &R::entry));
  return r;
}

// A cancelled outcome also goes through this description, which is why its record may be null
// although the field is required.
const core::JsonRecord<SavedOutcome>& SavedOutcome::json_record() {
  using S = SavedOutcome;
  static const auto r = core::record<S>(
      "SavedOutcome", core::required("i", &S::i), core::required("path", &S::path),
      core::required("name", &S::name), core::optional("declared", &S::declared),
      core::required("size", &S::size), core::required("sha256", &S::sha256),
      core::required("root", &S::root), core::required("sidecarPath", &S::sidecarPath),
      core::required("risk", &S::risk), core::optional("blocked", &S::blocked),
      core::optional("checks", &S::checks), core::required("record", &S::record),
      core::required("printable_candidate", &S::printable_candidate),
      core::required("xfer", &S::xfer), core::defaulted("cancelled", &S::cancelled).omit_when_empty());
  return r;
}

ordered_json saved_outcome_to_json(const SavedOutcome& outcome) {
  return core::write_json_value(outcome);
}

// Both arguments must be the same lower-cased keys that were inserted into the claimed set; a
// plain path with capitals would leave its claim in place. When the lock is poisoned nothing is
// released.
void claimed_names_release(SinkRegistry& registry, const std::string& final_entry,
                           const std::string& sidecar_entry) {
  auto claimed = registry.claimed.lock();
  if (!claimed) return;
  (*claimed)->erase(final_entry);
  (*claimed)->erase(sidecar_entry);
}

// Alters a received name that has the shape of a part file or a temporary sidecar, so it no longer
// looks like one of the receiver's own working files. If "a.pellacrest.json.k7.tmp" has the
// temporary shape, it becomes "a.pellacrest.json_k7.tmp". Other names come back unchanged.
std::string received_name_unswept(std::string name) {
  if (sink_is_part_file_name(name)) return "_" + name;
  if (sink_is_temp_sidecar_name(name)) {
    // The dot after the last ".pellacrest.json" is the one the temporary shape needs.
    const std::size_t at = name.rfind(kSidecarSuffix);
    if (at != std::string::npos && at + kSidecarSuffix.size() < name.size()) name[at + kSidecarSuffix.size()] = '_';
  }
  return name;
}

// For a platform other than "win32" this does nothing and answers false.
bool mark_of_the_web(SinkFs& fsys, int file_fd, std::string_view platform) {
  if (platform != "win32") return false;
  return fsys.set_origin_mark(file_fd, build::kServiceWebOrigin);
}

// Writes the sidecar under a temporary name in the same folder, flushes it, then renames it over
// the final name, so a reader sees either the old sidecar or the whole new one. Returns the
// sidecar's full path. The folder descriptor must belong to the folder of final_path, since only
// the file name is used for the writes.
std::expected<fs::path, std::string> sidecar_write(SinkFs& fsys, int folder,
                                                   const fs::path& final_path,
                                                   const Sidecar& sidecar) {
  const std::string name = final_path.filename().string() + std::string(kSidecarSuffix);
  const std::string bytes = sidecar_serialize(sidecar) + "\n";

  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < kSidecarTempTries && !fd; ++attempt) {
    tmp = name + "." + random_name_suffix() + ".tmp";
    auto created = fsys.create_new(folder, tmp);
    if (created) {
      fd = std::move(*created);
    } else if (created.error() != EEXIST) {
      // Only a taken name is worth another random suffix; other errors would most likely repeat,
      // so they end the attempt at once.
      return fail("sidecar tmp open failed: " + errno_text(created.error()));
    }
  }
  if (!fd) return fail("no free temp name for sidecar");

  // A failed write takes its temporary with it: nothing half-written stays beside the file.
  auto failed = [&](int err) {
    fd.reset();
    (void)fsys.unlink(folder, tmp);
    return fail("sidecar write failed: " + errno_text(err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno and would loop without progress, so it is reported as
    // EIO. Short writes are fine: the loop goes on from the bytes already done.
    if (n <= 0) return failed(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so a crash never leaves an empty sidecar under the real name.
  if (::fsync(fd.get()) != 0) return failed(errno);
  fd.reset();

  // A sidecar already under this name is replaced, which lets a repeated call write it again.
  if (auto renamed = fsys.rename_replace(folder, tmp, name); !renamed) {
    (void)fsys.unlink(folder, tmp);
    return fail("sidecar rename failed: " + errno_text(renamed.error()));
  }
  (void)::fsync(folder);
  return fs::path(final_path.string() + std::string(kSidecarSuffix));
}

// Takes one file from its part to a published name with a sidecar. The order matters: check size
// and coverage, flush, hash, choose a folder by risk, claim a name, publish, remember the result,
// then write the sidecar. Until publishing succeeds the part stays in sink.parts; afterwards a
// repeated call is answered from sink.finished and does not publish twice.
std::expected<SavedOutcome, std::string> sink_finish_file(Sink& sink, std::uint64_t file,
                                                          SinkRegistry& registry) {
  SinkFs& fsys = *registry.fs;
  if (sink.aborted || sink.cancelled.contains(file)) return cancelled_outcome(file);
  if (auto done = sink.finished.find(file); done != sink.finished.end()) {
    // Published earlier without its sidecar: the outcome names it, so it is written first.
    FinishedFile& f = done->second;
    if (!f.sidecar_written) {
      auto written = sidecar_write(fsys, f.folder->get(), f.outcome.path, f.sidecar);
      // The kSavedWithoutRecord prefix tells the caller that the file itself is in place and only
      // its sidecar is missing, so calling again retries just that.
      if (!written) return fail(std::string(kSavedWithoutRecord) + written.error());
      f.sidecar_written = true;
    }
    return f.outcome;
  }
  auto entry_it = sink.files.find(file);
  if (entry_it == sink.files.end()) return fail(fmt::format("manifest has no file {}", file));
  const ManifestFileDto& entry = entry_it->second;

  // An empty file may finish without a single write, so it has no part yet. One is created here,
  // and the rest of the function treats it like other files. A file with a declared size above
  // zero and no part is an error.
  if (!sink.parts.contains(file)) {
    if (entry.size > 0) return fail("file has no written bytes");
    if (auto r = sink_temp_part_name(registry, sink, file); !r) return fail(r.error());
  }
  PartFile& part = sink.parts.at(file);

  std::uint64_t size = 0;
  if (part.open) {
    struct stat st {};
    if (::fstat(part.handle.get(), &st) != 0) return fail("part stat failed: " + errno_text(errno));
    // An open part is measured through its handle; one already closed has to be found again by
    // name.
    size = static_cast<std::uint64_t>(st.st_size);
  } else {
    auto st = fsys.stat_at(sink.dir_fd->get(), part.name);
    if (!st) return fail("part stat failed: " + errno_text(st.error()));
    size = st->size;
  }
  if (size != entry.size) return fail(fmt::format("size mismatch: {} != {}", size, entry.size));
  // The size alone says nothing of a part written only at its end: every byte must have come.
  if (part.written.covered() != size) return fail("incomplete");

  if (part.open) {
    if (::fsync(part.handle.get()) != 0) return fail("fsync failed: " + errno_text(errno));
    part.handle.reset();
    part.open = false;
  }

  std::string sha256;
  // The running hash counts only when it has taken in the whole file. With 65536 bytes hashed of
  // 100000, the part is read again from the start.
  if (part.hashing && part.hashed == size) {
    sha256 = core::base64url_encode(part.hash.digest());
  } else {
    auto read = hash_by_reading(fsys, sink, part);
    if (!read) return fail(read.error());
    sha256 = std::move(*read);
  }

  const std::string safe = pathfit_safe_name(entry.name);
  // The risk is judged from the declared name, the cleaned name and the MIME type together, before
  // a number such as "(2)" may be added.
  const FileRiskDto risk = pathfit_combined_risk(entry.name, safe, entry.mime.value_or(""));
  const bool danger = risk.level == "danger";

  // Holds the folder the file ends up in: the sink's own, or "_blocked" beneath it for "danger".
  // The descriptor is shared with the FinishedFile entry, so a later sidecar retry writes to the
  // same folder.
  SharedDirFd dest_fd = sink.dir_fd;
  fs::path dest = sink.dir;
  if (danger) {
    dest /= "_blocked";
    // EEXIST is the normal case after the first blocked file and is accepted; opening the folder
    // next shows whether it can be used.
    if (auto made = fsys.make_dir(sink.dir_fd->get(), "_blocked"); !made && made.error() != EEXIST)
      return fail("cannot create quarantine folder: " + errno_text(made.error()));
    auto opened = fsys.open_dir(sink.dir_fd->get(), "_blocked");
    if (!opened) return fail("cannot create quarantine folder: " + errno_text(opened.error()));
    dest_fd = std::make_shared<const UniqueFd>(std::move(*opened));
  }

  std::string candidate;
  fs::path final_path;
  // The outer loop restarts when a name is taken between the check and publish; the inner loop
  // looks for a free name. A restart begins again from the fitted name and now finds the taken one
  // on disk, so it moves on to the next number.
  for (int attempt = 0;; ++attempt) {
    const std::string fitted = received_name_unswept(sidecar_file_name(dest, safe, kNameBudget));
    candidate = fitted;
    std::string final_key, sidecar_key;
    for (std::uint32_t n = 2;; ++n) {
      final_path = dest / candidate;
      final_key = lower_key(final_path);
      sidecar_key = lower_key(final_path.string() + std::string(kSidecarSuffix));
      {
        // The lock covers both the checks and the two inserts; otherwise two transfers finishing
        // together could pick the same name. The file name and its sidecar name must both be free,
        // or the candidate is skipped.
        auto claimed = registry.claimed.lock();
        if (!claimed) return fail("claimed-name lock poisoned");
        const bool free = !(*claimed)->contains(final_key) && !(*claimed)->contains(sidecar_key) &&
                          !name_exists(fsys, dest_fd->get(), candidate + std::string(kSidecarSuffix)) &&
                          !name_exists(fsys, dest_fd->get(), candidate);
        if (free) {
          (*claimed)->insert(final_key);
          (*claimed)->insert(sidecar_key);
          break;
        }
      }
      if (n > kMaxUnique) return fail("publish received file failed: no free file name");
      // Numbers are added to the fitted name, not to the previous candidate, so the third try is
      // "name (3).ext" and not "name (2) (3).ext".
      candidate = received_name_unswept(pathfit_unique_name(fitted, n));
    }

    auto published = publish(fsys, sink.dir_fd->get(), part.name, dest_fd->get(), candidate);
    // Released whether or not publishing worked. After success the file on disk keeps the name
    // taken; after a failure the name must not stay reserved.
    claimed_names_release(registry, final_key, sidecar_key);
    if (published) break;
    if (published.error().err == EEXIST && attempt <= kMaxAttempt) continue;
    return fail("publish received file failed: " + published.error().text);
  }
  (void)::fsync(dest_fd->get());
  // The part no longer exists under its old name, so its entry must go.
  sink.parts.erase(file);

  const ordered_json* checks = nullptr;
  if (auto c = sink.checks.find(file); c != sink.checks.end()) checks = &c->second;
  std::optional<std::string> declared;
  // Set only when the saved name differs: "a.txt" saved as "a (2).txt" keeps "a.txt" here.
  if (entry.name != candidate) declared = entry.name;

  Sidecar sc;
  sc.v = 1;
  sc.session = sink.meta.session;
  sc.reqId = sink.meta.reqId;
  sc.xfer = sink.xfer;
  sc.link = sink.meta.link;
  sc.entry = sink.meta.entry;
  sc.room = sink.meta.room;
  sc.sender = sink.meta.sender;
  sc.card = sink.meta.card;
  sc.file.name = candidate;
  sc.file.declared = declared;
  sc.file.bytes = size;
  if (entry.mime && !entry.mime->empty()) sc.file.mime = entry.mime;
  sc.file.sha256 = sha256;
  if (checks != nullptr) sc.checks = *checks;
  // A risk of "ok" leaves the sidecar without a risk entry. For the other levels blocked is set
  // explicitly, true only for "danger".
  if (risk.level != "ok") {
    sc.risk = risk;
    sc.risk->blocked = danger;
  }
  sc.receivedAt = static_cast<std::uint64_t>(core::now_unix_ms());
  const ReceivedRecord record = build_record(sink, final_path, sc, checks);

  SavedOutcome out;
  out.i = file;
  out.path = final_path.string();
  out.name = candidate;
  out.declared = declared;
  out.size = size;
  out.sha256 = sha256;
  out.sidecarPath = final_path.string() + std::string(kSidecarSuffix);
  out.risk = FileRiskDto{risk.level, risk.reasons, std::nullopt};
  if (danger) out.blocked = true;
  if (checks != nullptr) out.checks = *checks;
  out.record = core::write_json_value(record);
  out.printable_candidate = !danger;
  out.xfer = sink.xfer;

  // Best effort: a failure to open or mark the file does not undo the save. It comes before the
  // sidecar so that a sidecar error does not skip the mark.
  if (auto fd = fsys.open_read(dest_fd->get(), candidate)) (void)mark_of_the_web(fsys, fd->get(), "win32");
  // Stored with sidecar_written false before the sidecar is tried. The part entry is already gone,
  // so without this a call after a sidecar failure would not know that the file was saved.
  FinishedFile& done = sink.finished.insert_or_assign(file, FinishedFile{sc, out, dest_fd, false}).first->second;

  // The file is published either way; the answer says whether its record is beside it.
  if (auto written = sidecar_write(fsys, dest_fd->get(), final_path, sc); !written)
    return fail(std::string(kSavedWithoutRecord) + written.error());
  done.sidecar_written = true;
  return out;
}

}  // namespace pellacrest::receiver
