// The gatekeeper of `receiver_sink_open`: checks of the whole payload, the transfer manifest
// and the transfer meta over the raw JSON, each answering success or one snake_case code,
// plus the keep-or-drop filter of the manifest's document checks.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver/types/card.hpp"
#include "receiver/types/sidecar.hpp"

namespace pellacrest::receiver {

// Text bounds count UTF-16 code units, as the engine's JavaScript measures them.
CheckResult receiver_sink_open_parse(const nlohmann::ordered_json& payload);
CheckResult receiver_manifest_parse(const nlohmann::ordered_json& manifest);
CheckResult receiver_meta_parse(const nlohmann::ordered_json& meta);

// The manifest's `docs` (nullptr when absent): the whole list when every entry reads and keeps
// the rules, else nothing. Never fails the transfer.
std::optional<std::vector<DocWireEntryDto>> doc_checks_filter(const nlohmann::ordered_json* docs);
SidecarChecksDto doc_checks_to_sidecar(const DocWireEntryDto& entry);

}  // namespace pellacrest::receiver
