// The generative slot's translators: disabled (the text back unchanged), a chat model asked for
// one strict JSON answer, and DeepL. Untrusted mail text reaches a model only inside
// <untrusted_email> tags, with any such tag in the text itself neutralised first.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/pipeline/ai_engines.hpp"
#include "ai/provider/chat_client.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "core/runtime.hpp"

namespace pellacrest::ai {

struct ChatProvider {
  ChatAdapter adapter = ChatAdapter::open_ai_compat;
  std::string model;  // as configured, not trimmed
  SharedSecret key;   // null or blank when none
  std::chrono::milliseconds timeout{15000};
  std::shared_ptr<const ChatClient> client;
  std::uint32_t max_tokens = 4096;
};

struct DeepLProvider {
  std::string url;  // the base + "/v2/translate"
  SharedSecret key;
  std::shared_ptr<core::HttpClient> http;
  std::chrono::milliseconds timeout{15000};
};

// A configured base URL trimmed and ending in exactly one "/" added when missing.
std::string base_url_with_slash(std::string_view base);

// Refuses a blank model ("empty model"). Without a base URL the adapter's default endpoint is used.
std::expected<ChatProvider, AiError> build_chat_provider(ChatAdapter adapter, std::string model,
                                                         const std::optional<std::string>& base_url, SharedSecret key,
                                                         std::chrono::milliseconds timeout,
                                                         const AiEndpoints& endpoints);
// Refuses deep_l, a blank key ("empty API key") and a custom kind without base URL.
std::expected<ChatProvider, AiError> build_byok_chat_provider(ByokKind kind, std::string model, SharedSecret key,
                                                              const std::optional<std::string>& base_url,
                                                              std::chrono::milliseconds timeout,
                                                              const AiEndpoints& endpoints);
// Refuses a blank base URL ("empty base_url"); the key is optional.
std::expected<ChatProvider, AiError> build_local_chat_provider(const std::string& base_url, std::string model,
                                                               SharedSecret key, std::chrono::milliseconds timeout,
                                                               const AiEndpoints& endpoints);

// What ends a DeepL key of the free plan (the plan has its own host).
inline constexpr std::string_view kDeepLFreeKeySuffix = ":fx";

// The configured base without trailing "/", else the free endpoint for a key ending in
// kDeepLFreeKeySuffix, else the paid one.
std::string deepl_base(const std::optional<std::string>& base_url, const SharedSecret& key,
                       const AiEndpoints& endpoints);
// Refuses a blank key ("empty DeepL API key").
std::expected<DeepLProvider, AiError> build_deepl_provider(SharedSecret key, const std::optional<std::string>& base_url,
                                                           std::chrono::milliseconds timeout,
                                                           const AiEndpoints& endpoints);
// "pt" -> "PT-PT", "zh-Hant" -> "ZH-HANT", "de-at" -> "DE", ...
std::string deepl_target_code(std::string_view target_lang);

// The fixed system text of the chat-model translator (725 bytes).
extern const std::string_view kTranslationSystemText;
// The user message: target language, the read-only context section when the context is not
// blank, and the text inside <untrusted_email> tags, both neutralised.
std::string translation_user_message(std::string_view text, std::string_view target_lang,
                                     const std::optional<std::string>& context);
// The answer without a surrounding Markdown code fence, trimmed.
std::string strip_code_fences(std::string_view answer);

core::Task<std::expected<TranslateOutput, AiError>> translate_generative(const ChatProvider& provider,
                                                                         TranslateRequest request,
                                                                         core::Runtime& runtime);
core::Task<std::expected<TranslateOutput, AiError>> translate_deepl(const DeepLProvider& provider,
                                                                    TranslateRequest request, core::Runtime& runtime);

// The translator of the generative settings: disabled, chat model or DeepL. `runtime` must
// outlive it.
std::expected<std::unique_ptr<Translator>, AiError> build_translator(
    const std::variant<SlotDisabled, RuntimeLocalGenerative, RuntimeByok>& settings,
    std::chrono::milliseconds timeout, core::Runtime& runtime, const AiEndpoints& endpoints);

// Both slots' backends from one runtime configuration, with their breakers; the decision
// backend's failure comes first and nothing else is built then.
std::expected<std::shared_ptr<const AiEngines>, AiError> build_ai_engines(const AiRuntimeConfig& config,
                                                                          core::Runtime& runtime,
                                                                          const AiEndpoints& endpoints);

}  // namespace pellacrest::ai
