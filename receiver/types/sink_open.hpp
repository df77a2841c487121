// The typed open request of a transfer sink, read from the engine's sink-open record after
// the record's checks have passed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver/types/sidecar.hpp"
#include "core/json_read.hpp"

namespace pellacrest::receiver {

struct ManifestFileDto {
  std::uint64_t i = 0;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> mime;
  static const core::JsonRecord<ManifestFileDto>& json_record();
};

struct SinkOpenRequest {
  std::uint64_t v = 0;
  std::string xfer;
  std::string dir;
  std::vector<ManifestFileDto> files;
  std::uint64_t totalBytes = 0;
  SidecarMetaDto meta;
  std::optional<std::vector<DocWireEntryDto>> docs;
};

// The record's checks in their order, then the typed reads. The reason is a check code,
// "invalid manifest: " + a code or reading sentence, or "invalid meta: " + a reading sentence.
// A docs list that breaks any rule is dropped, never failing the record.
std::expected<SinkOpenRequest, std::string> sink_open_record_read(const nlohmann::ordered_json& payload);

}  // namespace pellacrest::receiver
