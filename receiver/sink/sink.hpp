// The transfer sink: where the receiving engine's decrypted bytes land. A sink per transfer
// holds part files in the session folder, hashes them as chunks arrive, and finishing turns a
// part into the final file (hard link or no-replace rename, never over an existing file), a
// sidecar beside it and the download mark. All sinks live in one SinkRegistry. Failures are
// the texts the engine is answered with.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver/sink/sink_fs.hpp"
#include "receiver/types/sink_open.hpp"
#include "receiver/types/sidecar.hpp"
#include "core/bytes.hpp"
#include "core/json_read.hpp"
#include "core/poison_mutex.hpp"
#include "core/sha256_stream.hpp"

namespace pellacrest::receiver {

// Member order is the JSON order.
struct ReceivedRecordChecks {
  std::optional<std::string> level;
  std::vector<std::string> codes;
  static const core::JsonRecord<ReceivedRecordChecks>& json_record();
};

struct ReceivedRecord {
  std::string event = "file.received";
  std::int64_t at = 0;
  std::string path;
  std::string folder;
  std::string name;
  std::optional<std::string> declared;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<ReceivedRecordChecks> checks;
  std::optional<FileRiskDto> risk;  // `blocked` only as true
  std::optional<std::string> sessionId;
  std::optional<SidecarSender> sender;
  std::optional<ReceivedRoomRef> room;
  std::optional<std::string> link;
  std::optional<std::string> entry;
  static const core::JsonRecord<ReceivedRecord>& json_record();
};

struct SavedOutcome {
  std::uint64_t i = 0;
  std::string path;
  std::string name;
  std::optional<std::string> declared;
  std::uint64_t size = 0;
  std::string sha256;
  std::string root;
  std::string sidecarPath;
  FileRiskDto risk{"ok", {}, std::nullopt};
  std::optional<bool> blocked;
  std::optional<nlohmann::ordered_json> checks;
  nlohmann::ordered_json record;  // null for a cancelled file
  bool printable_candidate = false;
  std::string xfer;
  bool cancelled = false;  // written only when true
  static const core::JsonRecord<SavedOutcome>& json_record();
};

nlohmann::ordered_json saved_outcome_to_json(const SavedOutcome& outcome);

// The byte ranges written so far, [start, end) keyed by start, merged and disjoint, so that a
// part whose size is right but which still has a hole is never published.
class WrittenRanges {
 public:
  void add(std::uint64_t start, std::uint64_t end);
  std::uint64_t covered() const { return covered_; }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;
  std::uint64_t covered_ = 0;
};

struct PartFile {
  bool open = true;
  UniqueFd handle;
  std::string name;  // in the session folder
  core::Sha256Stream hash;
  std::uint64_t hashed = 0;
  bool hashing = true;
  WrittenRanges written;
};

struct FinishedFile {
  Sidecar sidecar;
  SavedOutcome outcome;
  SharedDirFd folder;  // the folder holding the file (the session folder or its "_blocked")
  // False while the file is published but its sidecar is not on disk; finishing again retries it.
  bool sidecar_written = false;
};

// The failure of a finish whose file is published while its sidecar could not be written.
inline constexpr std::string_view kSavedWithoutRecord = "file saved without its record: ";

struct Sink {
  std::filesystem::path dir;  // absolute, normalised
  SharedDirFd dir_fd;
  std::string xfer;
  std::vector<std::uint64_t> order;
  SidecarMetaDto meta;
  std::string owner;
  std::map<std::uint64_t, ManifestFileDto> files;
  std::map<std::uint64_t, nlohmann::ordered_json> checks;
  std::map<std::uint64_t, PartFile> parts;
  std::map<std::uint64_t, FinishedFile> finished;
  std::set<std::uint64_t> cancelled;
  bool aborted = false;
};

using SinkHandle = std::shared_ptr<core::PoisonMutex<Sink>>;

// The owner is kept beside the handle too, so that aborting by owner never locks a sink while
// the registry is locked.
struct RegisteredSink {
  std::string owner;
  SinkHandle sink;
};

// The lower-cased final and sidecar paths being published right now.
using ClaimedNames = core::PoisonMutex<std::set<std::string>>;

struct SinkRegistry {
  explicit SinkRegistry(std::shared_ptr<SinkFs> fs) : fs(std::move(fs)) {}

  const std::shared_ptr<SinkFs> fs;
  ClaimedNames claimed;
  std::atomic<std::uint64_t> next_id{1};
  core::PoisonMutex<std::map<std::uint64_t, RegisteredSink>> sinks;
};

// `fs` defaults to the real calls.
std::shared_ptr<SinkRegistry> sink_registry_new(std::shared_ptr<SinkFs> fs = nullptr);

// 9 random bytes as unpadded base64url (12 characters).
std::string random_name_suffix();

using SinkResult = std::expected<void, std::string>;

std::expected<std::uint64_t, std::string> sink_open(SinkRegistry& registry,
                                                    const std::filesystem::path& save_folder,
                                                    const SinkOpenRequest& request,
                                                    std::string_view owner);
SinkResult sink_write(SinkRegistry& registry, std::uint64_t sink_id, std::uint64_t file,
                      std::uint64_t offset, core::ByteView bytes, std::string_view caller);
std::expected<SavedOutcome, std::string> sink_finish(SinkRegistry& registry, std::uint64_t sink_id,
                                                     std::uint64_t file, std::string_view caller);
SinkResult sink_abort_file(SinkRegistry& registry, std::uint64_t sink_id, std::uint64_t file,
                           std::string_view caller);
SinkResult sink_abort(SinkRegistry& registry, std::uint64_t sink_id, std::string_view caller);
SinkResult sink_attach_roots(SinkRegistry& registry, std::uint64_t sink_id,
                             const std::vector<TransferRoot>& roots, std::string_view caller);
void sink_abort_owned_by(SinkRegistry& registry, std::string_view owner);
void sink_abort_all(SinkRegistry& registry);

// Inner steps, with the sink locked.
SinkResult sink_temp_part_name(SinkRegistry& registry, Sink& sink, std::uint64_t file);
void sink_abort_parts(SinkRegistry& registry, Sink& sink);
std::expected<SavedOutcome, std::string> sink_finish_file(Sink& sink, std::uint64_t file,
                                                          SinkRegistry& registry);
void claimed_names_release(SinkRegistry& registry, const std::string& final_entry,
                           const std::string& sidecar_entry);

// Writes "<final name>.pellacrest.json" in `folder` through a temporary and a replacing
// rename; answers the sidecar's path beside `final_path`. A failure leaves no temporary.
std::expected<std::filesystem::path, std::string> sidecar_write(SinkFs& fs, int folder,
                                                                const std::filesystem::path& final_path,
                                                                const Sidecar& sidecar);

// The download mark on an open final file, written only under the platform name "win32" (our
// stand-in for its zone stream is the origin attribute). Answers whether it was written.
bool mark_of_the_web(SinkFs& fs, int file_fd, std::string_view platform);

// A received name that the stale sweep would take for one of its own temporaries gets a form it
// never matches: "_" before a part-file name, "_" for the dot after ".pellacrest.json" in a
// temporary-sidecar name. Other names are answered unchanged.
std::string received_name_unswept(std::string name);

}  // namespace pellacrest::receiver
