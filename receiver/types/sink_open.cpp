/*
 * Turns the raw sink-open JSON into a SinkOpenRequest in two stages: checks on the whole record
 * first, then typed reads of its parts. The later reads dereference members without testing them,
 * so they depend on the earlier checks having passed. The docs list is taken out before the
 * manifest is checked and filtered separately at the end.
 */
#include "receiver/types/sink_open.hpp"

#include "receiver/types/json_checks.hpp"
#include "receiver/types/manifest.hpp"

namespace pellacrest::receiver {

using nlohmann::ordered_json;

namespace {

std::unexpected<std::string> fail(std::string reason) { return std::unexpected(std::move(reason)); }

// The file entries as the typed reader sees them: "bytes" stands for "size", and an entry
// naming both is a duplicate.
std::expected<std::vector<ManifestFileDto>, std::string> read_files(const ordered_json& files) {
  ordered_json entries = ordered_json::array();
  for (const ordered_json& f : files) {
    ordered_json entry = f;
    // An entry that is no object passes through unchanged, leaving the verdict to the typed
    // reader. An entry with "bytes": 12 becomes one with "size": 12.
    if (entry.is_object() && entry.contains("bytes")) {
      if (entry.contains("size")) return fail("duplicate field `size`");
      entry["size"] = entry["bytes"];
      entry.erase("bytes");
    }
    entries.push_back(std::move(entry));
  }
  auto read = core::read_json_value<std::vector<ManifestFileDto>>(entries);
  if (!read) return fail(read.error().text());
  return std::move(*read);
}

}  // namespace

const core::JsonRecord<ManifestFileDto>& ManifestFileDto::json_record() {
  using F = ManifestFileDto;
  static const auto r = core::record<F>("ManifestFileDto", core::required("i", &F::i),
                                        core::required("name", &F::name),
                                        core::required("size", &F::size),
                                        core::optional("mime", &F::mime));
  return r;
}

std::expected<SinkOpenRequest, std::string> sink_open_record_read(const ordered_json& payload) {
  if (auto r = receiver_sink_open_parse(payload); !r) return fail(r.error());
  // A copy, because docs is cut out of it below and the payload is const.
  ordered_json manifest = *checks::member(payload, "manifest");
  std::optional<ordered_json> docs;
  if (auto it = manifest.find("docs"); it != manifest.end()) {
    // Moved out before the erase, which destroys the element and invalidates the iterator.
    docs = std::move(*it);
    manifest.erase(it);
  }
  if (auto r = receiver_manifest_parse(manifest); !r) return fail("invalid manifest: " + r.error());

  SinkOpenRequest req;
  auto files = read_files(*checks::member(manifest, "files"));
  if (!files) return fail("invalid manifest: " + files.error());
  req.files = std::move(*files);
  auto total = checks::unsigned_whole(checks::member(manifest, "totalBytes"));
  if (!total) return fail("invalid manifest: invalid_totalBytes");
  req.totalBytes = *total;
  auto meta = core::read_json_value<SidecarMetaDto>(*checks::member(payload, "meta"));
  if (!meta) return fail("invalid meta: " + meta.error().text());
  req.meta = std::move(*meta);
  // A null pointer tells the filter that the manifest had no docs member.
  req.docs = doc_checks_filter(docs ? &*docs : nullptr);

  // Falls back to 1 when v gives no unsigned whole number.
  req.v = checks::unsigned_whole(checks::member(payload, "v")).value_or(1);
  req.xfer = checks::member(manifest, "xfer")->get<std::string>();
  req.dir = checks::member(payload, "dir")->get<std::string>();
  return req;
}

}  // namespace pellacrest::receiver
