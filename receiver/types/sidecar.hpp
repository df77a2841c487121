// The sidecar record written beside every received file, the transfer meta and document check
// entries the engine declares at sink open, and the context the engine sends with "dirFor".
// Pure values: writers never fail, readers give the shared reading sentences.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"

namespace pellacrest::receiver {

struct ReceivedRoomRef {
  std::string id;
  std::string name;
  static const core::JsonRecord<ReceivedRoomRef>& json_record();
};

struct SidecarLink {
  std::optional<std::string> id;
  std::optional<std::string> label;
  std::optional<std::string> template_;  // "template"
  static const core::JsonRecord<SidecarLink>& json_record();
};

struct SidecarSender {
  std::optional<std::string> device;
  std::optional<std::string> name;
  std::optional<std::string> pf;
  std::optional<std::string> form;
  std::optional<std::string> verified;
  static const core::JsonRecord<SidecarSender>& json_record();
};

struct SidecarFileInfo {
  std::string name;
  std::optional<std::string> declared;
  std::uint64_t bytes = 0;
  std::optional<std::string> mime;
  std::string sha256;  // base64url without padding, 43 characters
  static const core::JsonRecord<SidecarFileInfo>& json_record();
};

struct TransferRoot {
  std::uint64_t i = 0;
  std::string root;
  static const core::JsonRecord<TransferRoot>& json_record();
};

struct SidecarTransfer {
  std::vector<TransferRoot> roots;
  std::optional<std::uint64_t> finishedAt;
  std::optional<std::string> receipt;
  static const core::JsonRecord<SidecarTransfer>& json_record();
};

struct FileRiskDto {
  std::string level;  // "ok", "warn" or "danger"
  std::vector<std::string> reasons;
  std::optional<bool> blocked;
  static const core::JsonRecord<FileRiskDto>& json_record();
};

struct Sidecar {
  std::uint8_t v = 1;
  std::optional<std::string> session;
  std::optional<std::string> reqId;
  std::string xfer;
  std::optional<SidecarLink> link;
  std::optional<std::string> entry;
  std::optional<ReceivedRoomRef> room;
  std::optional<SidecarSender> sender;
  std::optional<nlohmann::ordered_json> card;
  SidecarFileInfo file;
  std::optional<SidecarTransfer> transfer;
  std::optional<nlohmann::ordered_json> checks;
  std::optional<FileRiskDto> risk;
  std::uint64_t receivedAt = 0;
  static const core::JsonRecord<Sidecar>& json_record();
};

struct SidecarMetaDto {
  std::optional<std::string> session;
  std::optional<std::string> reqId;
  std::optional<SidecarLink> link;
  std::optional<std::string> entry;
  std::optional<ReceivedRoomRef> room;
  std::optional<SidecarSender> sender;
  std::optional<nlohmann::ordered_json> card;
  static const core::JsonRecord<SidecarMetaDto>& json_record();
};

// One entry of a manifest's "docs" list (short member names).
struct DocWireEntryDto {
  std::uint64_t f = 0;
  std::optional<std::string> slot;
  std::optional<std::string> ty;
  std::string lv;
  std::optional<std::uint64_t> pg;
  std::optional<std::vector<std::string>> c;
  std::optional<std::string> m;
  static const core::JsonRecord<DocWireEntryDto>& json_record();
};

// The long form of one document check, stored as a sidecar's `checks`.
struct SidecarChecksDto {
  std::uint8_t v = 1;
  std::optional<std::string> type;
  std::optional<std::string> slot;
  std::string level;
  std::vector<std::string> codes;
  std::optional<std::string> mrz;
  std::optional<std::uint64_t> pages;
  static const core::JsonRecord<SidecarChecksDto>& json_record();
};

struct ReceivedSenderDto {
  std::optional<std::string> pf;
  std::optional<std::string> dv;
  std::optional<std::string> name;
  std::optional<std::string> form;
  std::optional<bool> proven;
  static const core::JsonRecord<ReceivedSenderDto>& json_record();
};

struct ReceivedContextDto {
  std::optional<std::string> sessionId;
  std::optional<std::string> reqId;
  std::optional<std::string> link;
  std::optional<std::string> label;
  std::optional<std::string> entry;
  std::optional<ReceivedRoomRef> room;
  ReceivedSenderDto sender;  // a missing sender reads as one with no members
  static const core::JsonRecord<ReceivedContextDto>& json_record();
};

// The sidecar file's bytes: indented, no line feed after the closing brace.
std::string sidecar_serialize(const Sidecar& sidecar);
std::expected<Sidecar, core::ReadError> sidecar_from_bytes(std::string_view text);

nlohmann::ordered_json sidecar_meta_to_json(const SidecarMetaDto& meta);
nlohmann::ordered_json sidecar_checks_to_json(const SidecarChecksDto& checks);
nlohmann::ordered_json received_room_ref_to_json(const ReceivedRoomRef& room);
nlohmann::ordered_json sidecar_to_json(const Sidecar& sidecar);

std::expected<ReceivedContextDto, core::ReadError> received_context_from_json(
    const nlohmann::ordered_json& v);
std::expected<ReceivedSenderDto, core::ReadError> received_sender_from_json(
    const nlohmann::ordered_json& v);
std::expected<ReceivedRoomRef, core::ReadError> received_room_ref_from_json(
    const nlohmann::ordered_json& v);
std::expected<DocWireEntryDto, core::ReadError> doc_wire_entry_from_json(
    const nlohmann::ordered_json& v);

}  // namespace pellacrest::receiver
