/*
 * Takes a transfer from its manifest to bytes on disk: opening checks the manifest, makes the
 * session folder and registers a sink under a new id, and writes then land in part files made on
 * demand. A call that carries an id finds the sink's handle under the registry lock, lets that
 * lock go, locks the sink and compares the caller with its owner before touching anything. Each
 * part tracks which ranges are filled and keeps a running hash for as long as chunks come in
 * order. Aborting deletes parts but leaves finished files alone, and attaching roots rewrites the
 * sidecars of files already finished.
 */
#include "receiver/sink/sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <fmt/format.h>

#include "receiver/pathfit/pathfit.hpp"
#include "receiver/types/json_checks.hpp"
#include "receiver/types/manifest.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/json_write.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::uint64_t kMaxTransferBytes = 53687091200ULL;  // 50 GiB
constexpr std::size_t kMaxFiles = 200;
constexpr std::size_t kMaxRoots = 200;
constexpr int kPartNameTries = 8;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Answers a copy of the shared handle and drops the registry lock on return, so the sink stays
// alive for this caller even if an abort erases its entry meanwhile.
std::expected<SinkHandle, std::string> sink_lookup(SinkRegistry& registry, std::uint64_t id) {
  auto sinks = registry.sinks.lock();
  if (!sinks) return fail("sink lock poisoned");
  auto it = (*sinks)->find(id);
  if (it == (*sinks)->end()) return fail("unknown sink id");
  return it->second.sink;
}

SinkResult sink_check_owner(const Sink& sink, std::string_view caller) {
  if (sink.owner != caller) return fail("not_owner");
  return {};
}

// Runs `body` on the sink of this id, locked, once the caller is known to own it.
template <class Body>
auto with_owned_sink(SinkRegistry& registry, std::uint64_t sink_id, std::string_view caller, Body&& body)
    -> decltype(body(std::declval<Sink&>())) {
  auto handle = sink_lookup(registry, sink_id);
  if (!handle) return fail(handle.error());
  auto sink = (*handle)->lock();
  if (!sink) return fail("sink lock poisoned");
  if (auto r = sink_check_owner(sink->get(), caller); !r) return fail(r.error());
  // The sink stays locked until `body` returns, so writes, finishes and cancellations on one sink
  // run one at a time.
  return body(sink->get());
}

std::string session_folder_error(int err) { return "cannot create session folder: " + errno_text(err); }

// Opens the save folder (following a link the person chose) and walks down to `dir`, creating
// what is missing. A link among the components below the save folder is refused: the lexical
// containment check cannot see where it points.
std::expected<UniqueFd, std::string> open_session_folder(SinkFs& fsys, const fs::path& save,
                                                         const fs::path& dir) {
  // Only what is missing is made (0700); a save folder the person chose keeps its mode.
  if (auto made = core::ensure_dir(save, core::AtomicWriteOptions{.secret = true}); !made)
    return fail("cannot create session folder: " + errno_text(made.error().os_error));
  // From here each component is opened relative to the descriptor before it, so swapping a path
  // component later cannot move the walk elsewhere.
  auto cur = fsys.open_root(save.string());
  if (!cur) return fail(session_folder_error(cur.error()));

  // Skips the components `dir` shares with `save`, which holds only because the caller checked
  // containment on two absolute paths. With save "/data/in" and dir "/data/in/a/b", the steps "/",
  // "data" and "in" are passed and the walk starts at "a". A trailing slash on `save` gives an
  // empty last component, which ends the count.
  auto below = dir.begin();
  for (auto it = save.begin(); it != save.end() && !it->empty(); ++it) ++below;
  for (; below != dir.end(); ++below) {
    const std::string name = below->string();
    if (name.empty()) continue;
    // An existing entry is fine here; opening it next decides whether it really is a folder.
    if (auto made = fsys.make_dir(cur->get(), name); !made && made.error() != EEXIST)
      return fail(session_folder_error(made.error()));
    auto next = fsys.open_dir(cur->get(), name);
    if (!next) {
      // A link opened with both O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR instead of ELOOP,
      // so the entry's kind is asked as well to tell a link from a plain file.
      auto st = fsys.stat_at(cur->get(), name);
      if (next.error() == ELOOP || (st && st->kind == EntryStat::Kind::link))
        return fail("refused_sink_directory_outside_save_folder");
      return fail(session_folder_error(next.error()));
    }
    // Moving the child in closes the parent's descriptor, so the walk holds one at a time.
    cur = std::move(next);
  }
  return std::move(*cur);
}

// Closes and unlinks but leaves the entry in `sink.parts`; the caller removes it. A failed unlink
// is ignored, so an abort still goes through.
void delete_part(SinkFs& fsys, const Sink& sink, PartFile& part) {
  part.handle.reset();
  (void)fsys.unlink(sink.dir_fd->get(), part.name);
}

}  // namespace

// With [0,10) and [20,30) stored, covered is 20. Adding [5,25) takes in [0,10), so start becomes 0
// and covered 10, then takes in [20,30), so end becomes 30 and covered 0, and finally stores
// [0,30) with covered 30.
void WrittenRanges::add(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  // Merge with a range that begins before and reaches the start, then with every one the new
  // range touches.
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    // Ranges that only touch are joined too: [0,10) followed by [10,20) becomes [0,20).
    if (before->second >= start) {
      // Wholly inside a known range, so bytes sent twice count once.
      if (before->second >= end) return;
      start = before->first;
      covered_ -= before->second - before->first;
      ranges_.erase(before);
    }
  }
  it = ranges_.lower_bound(start);
  while (it != ranges_.end() && it->first <= end) {
    end = std::max(end, it->second);
    covered_ -= it->second - it->first;
    it = ranges_.erase(it);
  }
  // A range keyed at `start` would have been erased above, so this insertion cannot be refused.
  ranges_.emplace(start, end);
  covered_ += end - start;
}

std::shared_ptr<SinkRegistry> sink_registry_new(std::shared_ptr<SinkFs> fs) {
  return std::make_shared<SinkRegistry>(fs ? std::move(fs) : posix_sink_fs());
}

std::string random_name_suffix() { return core::base64url_encode(core::random_bytes(9)); }

// The manifest is checked in full before the disk is touched, so a refused request creates no
// folder. The sink is registered last, when it is complete.
std::expected<std::uint64_t, std::string> sink_open(SinkRegistry& registry,
                                                    const fs::path& save_folder,
                                                    const SinkOpenRequest& request,
                                                    std::string_view owner) {
  if (request.v != 1) return fail("unsupported_sink_protocol_version");
  if (!checks::is_prefixed_crockford(request.xfer, "xf_")) return fail("invalid_xfer");
  if (request.dir.empty() || core::utf16_len(request.dir) > 1024) return fail("invalid_dir");
  // The meta goes through JSON only to reuse the parser's checks; the parsed result is dropped and
  // the request's own meta is stored.
  if (auto r = receiver_meta_parse(sidecar_meta_to_json(request.meta)); !r) return fail(r.error());
  if (request.files.empty() || request.files.size() > kMaxFiles)
    return fail("manifest_file_count_out_of_range");

  std::vector<bool> seen(request.files.size(), false);
  std::uint64_t sum = 0;
  for (const ManifestFileDto& f : request.files) {
    // With n files, indexes below n and no repeats, the indexes are exactly 0 to n-1. For three
    // files, 0,1,3 fails because 3 is not below 3, and 0,2,2 fails on the second 2.
    if (f.i >= request.files.size() || seen[f.i]) return fail("manifest_indexes_not_dense");
    seen[f.i] = true;
    const std::size_t units = core::utf16_len(f.name);
    if (units == 0 || units > 255) return fail("manifest_file_name_out_of_range");
    if (f.mime && core::utf16_len(*f.mime) > 80) return fail("manifest_file_mime_out_of_range");
    // Tested before adding, because a wrapped sum could come out small and pass the limit below.
    if (sum > UINT64_MAX - f.size) return fail("manifest_size_overflow");
    sum += f.size;
  }
  if (sum > kMaxTransferBytes || sum != request.totalBytes) return fail("inconsistent_manifest");

  const fs::path save = pathfit_absolute(save_folder);
  const fs::path dir = pathfit_absolute(request.dir);
  // Besides refusing outside folders, this is what lets open_session_folder skip the save folder's
  // components without running past the end of `dir`.
  if (!pathfit_is_within(save, dir)) return fail("refused_sink_directory_outside_save_folder");

  auto dir_fd = open_session_folder(*registry.fs, save, dir);
  if (!dir_fd) return fail(dir_fd.error());

  Sink sink;
  sink.dir = dir;
  // Later creates and unlinks go through this descriptor, so they reach the same folder even if
  // its path is renamed during the transfer.
  sink.dir_fd = std::make_shared<const UniqueFd>(std::move(*dir_fd));
  sink.xfer = request.xfer;
  sink.meta = request.meta;
  sink.owner = std::string(owner);
  // `order` keeps the manifest's sequence, which the map loses: indexes sent as 2,0,1 stay so in
  // `order` while `files` iterates 0,1,2.
  for (const ManifestFileDto& f : request.files) {
    sink.order.push_back(f.i);
    sink.files.emplace(f.i, f);
  }
  if (request.docs)
    for (const DocWireEntryDto& d : *request.docs)
      sink.checks.emplace(d.f, sidecar_checks_to_json(doc_checks_to_sidecar(d)));  // first wins

  const std::uint64_t id = registry.next_id.fetch_add(1);
  auto sinks = registry.sinks.lock();
  if (!sinks) return fail("sink lock poisoned");
  // Copied out first, because the sink is moved into its mutex in the next statement, owner
  // included.
  std::string owner_text = sink.owner;
  (*sinks)->emplace(id, RegisteredSink{std::move(owner_text),
                                       std::make_shared<core::PoisonMutex<Sink>>(std::move(sink))});
  return id;
}

// Makes the part on the first write to a file; later calls find the entry and return at once. The
// random suffix keeps the name apart from leftovers of the same file and transfer.
SinkResult sink_temp_part_name(SinkRegistry& registry, Sink& sink, std::uint64_t file) {
  if (sink.parts.contains(file)) return {};
  for (int attempt = 0; attempt < kPartNameTries; ++attempt) {
    std::string name = fmt::format(".{}.{}.{}.part", file, sink.xfer, random_name_suffix());
    auto fd = registry.fs->create_new(sink.dir_fd->get(), name);
    if (!fd) {
      // Only a taken name is worth another try; other errors would most likely repeat.
      if (fd.error() == EEXIST) continue;
      return fail("cannot open part file: " + errno_text(fd.error()));
    }
    PartFile part;
    part.handle = std::move(*fd);
    part.name = std::move(name);
    // Recorded only once the file exists, so after a failed creation the next write starts afresh.
    sink.parts.emplace(file, std::move(part));
    return {};
  }
  return fail("no free temp name in receive dir");
}

// Bytes are placed by offset, so chunks may come in any order and may overlap. An empty chunk
// still creates the part.
SinkResult sink_write(SinkRegistry& registry, std::uint64_t sink_id, std::uint64_t file,
                      std::uint64_t offset, core::ByteView bytes, std::string_view caller) {
  return with_owned_sink(registry, sink_id, caller, [&](Sink& s) -> SinkResult {
    // A caller that fetched the handle just before an abort can still get here; without this flag
    // it would make a new part that the abort no longer deletes.
    if (s.aborted) return fail("sink aborted");
    auto entry = s.files.find(file);
    if (entry == s.files.end()) return fail("manifest has no file");
    if (s.cancelled.contains(file)) return fail(fmt::format("file {} was cancelled", file));
    // A finished file's part is gone; a new one would only be left for the sweep.
    if (s.finished.contains(file)) return fail("part file already closed");
    if (offset > UINT64_MAX - bytes.size()) return fail("offset overflow");
    const std::uint64_t end = offset + bytes.size();
    // Ending exactly at the declared size is allowed: for 100 bytes, offset 90 takes 10 bytes but
    // not 11.
    if (end > entry->second.size) return fail(fmt::format("write beyond declared size for file {}", file));
    if (auto r = sink_temp_part_name(registry, s, file); !r) return r;
    PartFile& part = s.parts.at(file);
    if (!part.open) return fail("part file already closed");

    std::size_t done = 0;
    // pwrite may take fewer bytes than asked, so the loop goes on from `done`, and a signal merely
    // repeats the call.
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(part.handle.get(), bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write failed: " + errno_text(errno));
      }
      // No progress on a non-empty request would otherwise loop forever.
      if (n == 0) return fail("short write");
      done += static_cast<std::size_t>(n);
    }
    // Reached only when the whole chunk is written. After a failure neither the ranges nor the
    // hash have moved, so the same chunk can be sent again.
    part.written.add(offset, end);
    if (part.hashing) {
      // Chunks [0,100) and [100,200) move `hashed` to 200. A chunk at 300, or one that rewrites
      // offset 50, switches hashing off for good, since the stream cannot skip or go back.
      if (offset == part.hashed) {
        part.hash.update(bytes);
        part.hashed = end;
      } else {
        part.hashing = false;
      }
    }
    return {};
  });
}

std::expected<SavedOutcome, std::string> sink_finish(SinkRegistry& registry, std::uint64_t sink_id,
                                                     std::uint64_t file, std::string_view caller) {
  return with_owned_sink(registry, sink_id, caller,
                         [&](Sink& s) { return sink_finish_file(s, file, registry); });
}

SinkResult sink_abort_file(SinkRegistry& registry, std::uint64_t sink_id, std::uint64_t file,
                           std::string_view caller) {
  return with_owned_sink(registry, sink_id, caller, [&](Sink& s) -> SinkResult {
    if (s.cancelled.contains(file) || s.finished.contains(file)) return {};
    // Recorded even when no byte has arrived, so a later write is refused instead of starting a
    // part.
    s.cancelled.insert(file);
    if (auto part = s.parts.find(file); part != s.parts.end()) {
      delete_part(*registry.fs, s, part->second);
      s.parts.erase(part);
    }
    return {};
  });
}

// Needs the sink locked by the caller. The flag makes a repeated call do nothing.
void sink_abort_parts(SinkRegistry& registry, Sink& sink) {
  if (sink.aborted) return;
  sink.aborted = true;
  for (auto& [index, part] : sink.parts) delete_part(*registry.fs, sink, part);
  sink.parts.clear();
}

// Takes the locks in turn and never both: ownership under the sink's, removal under the
// registry's, deletion under the sink's again.
SinkResult sink_abort(SinkRegistry& registry, std::uint64_t sink_id, std::string_view caller) {
  auto handle = sink_lookup(registry, sink_id);
  if (!handle) return fail(handle.error());
  {
    auto sink = (*handle)->lock();
    if (!sink) return fail("sink lock poisoned");
    if (auto r = sink_check_owner(sink->get(), caller); !r) return r;
  }
  bool removed = false;
  {
    auto sinks = registry.sinks.lock();
    if (!sinks) return fail("sink lock poisoned");
    removed = (*sinks)->erase(sink_id) > 0;
  }
  // Of two aborts racing on one id, only the one that erased the entry deletes the parts; the
  // other still succeeds. An abort that comes later gets "unknown sink id".
  if (removed) {
    auto sink = (*handle)->lock();
    if (!sink) return fail("sink lock poisoned");
    sink_abort_parts(registry, sink->get());
  }
  return {};
}

namespace {

// Collects matching handles under the registry lock and aborts them after releasing it, so waiting
// for a busy sink does not block the registry.
template <class Pred>
void abort_where(SinkRegistry& registry, Pred&& pred) {
  std::vector<SinkHandle> taken;
  {
    auto sinks = registry.sinks.lock();
    if (!sinks) return;
    for (auto it = (*sinks)->begin(); it != (*sinks)->end();) {
      if (pred(it->second.owner)) {
        taken.push_back(it->second.sink);
        it = (*sinks)->erase(it);
      } else {
        ++it;
      }
    }
  }
  // A sink whose lock is poisoned is passed over and the rest are still aborted.
  for (const SinkHandle& h : taken)
    if (auto sink = h->lock()) sink_abort_parts(registry, sink->get());
}

}  // namespace

void sink_abort_owned_by(SinkRegistry& registry, std::string_view owner) {
  abort_where(registry, [&](const std::string& o) { return o == owner; });
}

void sink_abort_all(SinkRegistry& registry) {
  abort_where(registry, [](const std::string&) { return true; });
}

SinkResult sink_attach_roots(SinkRegistry& registry, std::uint64_t sink_id,
                             const std::vector<TransferRoot>& roots, std::string_view caller) {
  if (roots.size() > kMaxRoots) return fail("too many transfer roots");
  return with_owned_sink(registry, sink_id, caller, [&](Sink& s) -> SinkResult {
    std::map<std::uint64_t, std::string> by_index;
    // For a repeated index the last root wins in the outcome, while the sidecar keeps the whole
    // list as given.
    for (const TransferRoot& r : roots) by_index.insert_or_assign(r.i, r.root);
    for (auto& [index, done] : s.finished) {
      auto root = by_index.find(index);
      // A finished file without a root here keeps its sidecar as it was; unfinished files are not
      // visited at all.
      if (root == by_index.end()) continue;
      const auto now = static_cast<std::uint64_t>(core::now_unix_ms());
      done.outcome.root = root->second;
      done.sidecar.transfer = SidecarTransfer{roots, now, std::nullopt};
      done.sidecar.receivedAt = now;
      auto written = sidecar_write(*registry.fs, done.folder->get(), done.outcome.path, done.sidecar);
      // Stops at the first failure, with earlier files already rewritten. Calling again with the
      // same roots writes them all anew.
      if (!written) return fail(written.error());
      // Also settles a file that was published while its sidecar write had failed.
      done.sidecar_written = true;
    }
    return {};
  });
}

}  // namespace pellacrest::receiver
