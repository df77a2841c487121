// Small mail vocabularies shared by the hub's records and answers: the kind of a channel
// account, the kind of device a hub instance runs on, and the delivery trace of a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"

namespace pellacrest::hub {

enum class ChannelKind {
  email_imap, email_gmail, email_graph, email_jmap, email_ses, whatsapp_cloud,
  instagram_dm, messenger, telegram_bot, sms, rcs, voice_call
};
enum class DeviceProfile {
  headless_receiver, desktop_ac, desktop_battery, mobile_android, mobile_ios, web_tab
};
enum class DeliveryTraceStep {
  composed, translated, signature_added, threading_headers_set, smtp_accepted, smtp_refused,
  smtp_failed, sent_copy_stored, sent_copy_provider_kept, sent_copy_skipped, sent_copy_failed,
  fetched, parsed, triaged, translation_skipped, translation_failed
};

const core::JsonEnum<ChannelKind>& json_enum(ChannelKind);
const core::JsonEnum<DeviceProfile>& json_enum(DeviceProfile);
const core::JsonEnum<DeliveryTraceStep>& json_enum(DeliveryTraceStep);

// Every fact is optional and left out when absent; `engine` and `destination` are free texts.
struct DeliveryTraceFacts {
  std::optional<std::string> folder;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> linksRestored;
  std::optional<bool> inReplyTo;
  std::optional<std::uint32_t> references;
  std::optional<std::string> targetLang;
  std::optional<std::string> sourceLang;
  std::optional<std::string> translationProvider;
  std::optional<std::string> engine;
  std::optional<std::string> destination;
  std::optional<std::string> reasonCode;
  std::optional<std::string> errorCode;

  bool operator==(const DeliveryTraceFacts&) const = default;
  static const core::JsonRecord<DeliveryTraceFacts>& json_record();
};

// Entries a delivery trace holds at most; appends past it are dropped.
inline constexpr std::size_t kTraceMaxEntries = 64;

struct DeliveryTraceEntry {
  std::uint8_t version = 2;
  DeliveryTraceStep step = DeliveryTraceStep::composed;
  std::uint64_t at = 0;
  std::string deviceId;
  std::optional<std::string> providerCode;
  std::optional<DeliveryTraceFacts> facts;

  bool operator==(const DeliveryTraceEntry&) const = default;
  static const core::JsonRecord<DeliveryTraceEntry>& json_record();
};

nlohmann::ordered_json delivery_trace_entry_to_json(const DeliveryTraceEntry& e);

// Times read from outside are unsigned; columns and clocks are signed. Clamp instead of
// letting a huge value wrap negative.
std::int64_t clamp_ms_to_i64(std::uint64_t ms);

}  // namespace pellacrest::hub
