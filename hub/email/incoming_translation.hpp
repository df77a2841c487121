// Translation of newly stored incoming mail into the person's language, run by the sync pass
// after each ingest batch: which messages need a model at all, the trace step that records the
// decision, and the stored translation the message view shows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/pipeline/ai_engines.hpp"
#include "hub/ai_state/ai_engines_state.hpp"
#include "hub/runtime/hub_state.hpp"
#include "core/runtime.hpp"
#include "hub/records/message_records.hpp"

namespace pellacrest::hub {

// Mail received longer ago than this before the phase is left untranslated.
inline constexpr std::uint64_t kIncomingTranslationMaxAgeMs = 1209600000;

// Read once per batch, so a settings change applies from the next batch.
struct IncomingTranslationInputs {
  std::uint64_t phase_ms = 0;
  std::shared_ptr<const ai::AiEngines> engines;  // null: no model
  std::string preferred_lang;
  std::optional<std::string> provider_name;
  std::string device_id;
};

IncomingTranslationInputs incoming_translation_inputs(const HubState& state, AiHubState& ai, std::uint64_t now_ms);

// Gives the messages that were translated or failed to translate and whose trace or stored
// translation changed; skipped messages never appear. One model call per translated message.
core::Task<std::vector<hub::CanonicalMessage>> incoming_translation_phase(HubState& state,
                                                                         IncomingTranslationInputs inputs,
                                                                         std::vector<hub::CanonicalMessage> messages);

}  // namespace pellacrest::hub
