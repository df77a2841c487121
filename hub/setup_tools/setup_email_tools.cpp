/*
 * Answers the setup tools for hub status, mail provider lookup, and proposals about accounts and
 * the line policy. The proposing handlers change no setting themselves: they check the arguments,
 * build a summary for the person, and store a kind with its arguments through
 * setup_proposal_create. Those kinds and argument names are a contract with apply_proposal in
 * setup_confirm.cpp, which carries them out later. The provider presets are shared by the lookup,
 * the account proposal and the status list. Handlers that read the channel registry leave its
 * guard's scope before they await anything.
 */
#include "hub/setup_tools/setup_email_tools.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "connectors/connector_config.hpp"
#include "connectors/email_settings.hpp"
#include "core/ascii.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"
#include "hub/ai_state/ai_hub.hpp"
#include "hub/ai_state/ai_slot_keys.hpp"
#include "hub/drafts/reply_text.hpp"
#include "hub/email/channel_accounts.hpp"
#include "hub/email/connect_account.hpp"
#include "hub/email/ms_token_refresh.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/setup_tools/setup_proposals.hpp"
#include "hub/store/settings_store.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

// Bounds a displayName given by the caller and also the label cut from the address when none is
// given, so both ways lead to the same limit.
constexpr std::size_t kLabelMax = 64;
constexpr std::size_t kUsernameMax = 320;
constexpr std::size_t kFolderMax = 255;
constexpr std::size_t kChannelIdMax = 64;

// Built once, on the first call, and kept until the program ends, so pointers to its rows can be
// handed out freely. No domain stands in two rows, so the order of rows does not affect a lookup.
// The flag that ends each endpoint selects STARTTLS when true and TLS from the first byte when
// false. The array size has to grow with a new row.
const std::array<ProviderPreset, 7>& presets() {
  static const std::array<ProviderPreset, 7> table{{
      {"gmail", {"gmail.com", "googlemail.com"}, {"imap.gmail.com", 993, false}, {"smtp.gmail.com", 465, false},
       "app_password"},
      {"outlook",
       {"outlook.com", "hotmail.com", "live.com", "msn.com"},
       {"outlook.office365.com", 993, false},
       {"smtp.office365.com", 587, true},
       "microsoft"},
      {"yahoo",
       {"yahoo.com", "ymail.com", "rocketmail.com"},
       {"imap.mail.yahoo.com", 993, false},
       {"smtp.mail.yahoo.com", 465, false},
       "app_password"},
      {"icloud",
       {"icloud.com", "me.com", "mac.com"},
       {"imap.mail.me.com", 993, false},
       {"smtp.mail.me.com", 587, true},
       "app_password"},
      {"fastmail",
       {"fastmail.com", "fastmail.fm"},
       {"imap.fastmail.com", 993, false},
       {"smtp.fastmail.com", 465, false},
       "app_password"},
      {"gmx", {"gmx.com"}, {"imap.gmx.com", 993, false}, {"mail.gmx.com", 587, true}, "password"},
      {"gmx_net",
       {"gmx.net", "gmx.de", "gmx.at", "gmx.ch"},
       {"imap.gmx.net", 993, false},
       {"mail.gmx.net", 587, true},
       "password"},
  }};
  return table;
}

// The first `max` scalars of a valid UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t max) {
  // Cuts between scalars, never inside one. For "aéb" and a max of 2, the offset goes from 0 to 1
  // to 3, and the result is the three bytes of "aé". A byte that does not decode counts as one
  // step, so the loop always moves on.
  std::size_t at = 0;
  for (std::size_t n = 0; n < max && at < text.size(); ++n) {
    auto step = core::decode_utf8(text.substr(at));
    at += step ? step->length : 1;
  }
  return std::string(text.substr(0, at));
}

// The fallback covers an absent member and a value that is not an object, which lets calls be
// nested. A member that is present but null comes back as null, not as the fallback.
Json member_or(const Json& object, std::string_view name, Json fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(name);
  return it == object.end() ? fallback : *it;
}

// The result is a string in every case, which callers need when they take a string reference from
// it.
Json text_or_empty(const Json& object, std::string_view name) {
  Json value = member_or(object, name, nullptr);
  return value.is_string() ? value : Json("");
}

Json account_summary_json(const Json& channel) {
  Json out = Json::object();
  out["channelAccountId"] = member_or(channel, "channelAccountId", nullptr);
  const Json address = text_or_empty(channel, "senderAddress");
  out["address"] = address;
  out["label"] = member_or(channel, "label", nullptr);
  // get_ref throws on any other type, so the address must come from text_or_empty. An account
  // without an address has no '@' to find and is reported as "other".
  const ProviderPreset* preset = provider_preset_for_address(address.get_ref<const std::string&>());
  out["providerPreset"] = preset ? preset->id : std::string_view("other");
  out["health"] = member_or(channel, "health", nullptr);
  out["lastSyncAtMs"] = member_or(channel, "lastSyncAtMs", nullptr);
  out["lastErrorCode"] = member_or(channel, "lastErrorCode", nullptr);
  out["unreadCount"] = member_or(channel, "unreadCount", 0);
  out["skippedCount"] = member_or(channel, "skippedCount", 0);
  out["syncing"] = member_or(channel, "syncing", false);
  return out;
}

// Null here means not known. In particular, a null hasKey differs from false, which says that the
// view was read and reported no key.
Json ai_slot_status_json(const Json& view, std::string_view slot) {
  const Json config = member_or(member_or(view, "config", nullptr), slot, nullptr);
  Json out = Json::object();
  out["type"] = member_or(config, "type", nullptr);
  out["kind"] = member_or(config, "kind", nullptr);
  out["model"] = member_or(config, "model", nullptr);
  out["active"] = member_or(member_or(view, "active", nullptr), slot, nullptr);
  out["hasKey"] = member_or(member_or(member_or(view, "keys", nullptr), slot, nullptr), "hasKey", nullptr);
  return out;
}

// Copies two members only, so whatever else an issue carries stays out of the status answer.
Json setup_ai_issue_json(const Json& issue) {
  return Json{{"field", member_or(issue, "field", nullptr)}, {"code", member_or(issue, "code", nullptr)}};
}

// The "ai" member of hub_status; a view that fails leaves nulls and empty lists.
Json ai_status_json(HubState& hub) {
  auto viewed = ai_settings_view_checked(hub);
  const Json view = viewed ? *viewed : Json::object();
  Json issues = Json::array();
  const Json listed = member_or(view, "issues", nullptr);
  if (listed.is_array())
    for (const Json& issue : listed) issues.push_back(setup_ai_issue_json(issue));
  Json hosts = member_or(view, "hosts", nullptr);
  Json out = Json::object();
  out["decision"] = ai_slot_status_json(view, "decision");
  out["generative"] = ai_slot_status_json(view, "generative");
  out["userPreferredLang"] = member_or(member_or(view, "config", nullptr), "user_preferred_lang", nullptr);
  out["hosts"] = hosts.is_array() ? hosts : Json::array();
  out["issues"] = std::move(issues);
  return out;
}

// Collects the status piece by piece and lets a piece that cannot be read fall back instead of
// failing the call: an unreadable account list becomes empty, and the proposal and client counts
// become 0.
SetupResult hub_status_blocking(HubState& hub, const SetupCaller& caller) {
  // A store that is not ready is a normal answer here, not an error: "ok" stays true, "startup"
  // carries the gate's code, and the members that need the store are left out, apart from an empty
  // account list.
  if (auto gate = hub_store_handles(hub); !gate) {
    return Json{{"ok", true}, {"startup", gate.error().code}, {"accounts", Json::array()}};
  }
  Json accounts = Json::array();
  if (auto list = channel_list_view(hub)) {
    const Json channels = member_or(*list, "channels", nullptr);
    if (channels.is_array())
      for (const Json& channel : channels) accounts.push_back(account_summary_json(channel));
  }
  Json ai = ai_status_json(hub);
  const Json line = signature_policy_json(signature_policy_load(*hub.store));
  std::size_t pending = 0;
  {
    // The block keeps the proposals lock to the housekeeping and the count, so it is free again
    // before the link hook and the client list are called.
    auto held = hub_proposals_lock(hub);
    if (auto list = setup_proposals_housekeep(hub, held, hub_now_ms(hub))) {
      const std::string source = caller.source();
      pending = static_cast<std::size_t>(std::count_if(list->begin(), list->end(), [&](const StoredProposal& p) {
        // Counts only what this caller proposed. With three pending proposals, two of them from
        // this source, the answer is 2.
        return p.state == "pending" && p.source == source;
      }));
    }
  }
  const LinkPortFn port_of = hub_runtime_hooks(hub).link_port;
  // The hook may be unset, so it is tested before the call. No hook and a hook that returns no
  // port both read as not listening.
  const bool listening = port_of && port_of(hub).has_value();
  auto clients = store_assistant_clients_list(*hub.store);
  Json link{{"enabled", listening}, {"listening", listening}, {"clients", clients ? clients->size() : 0}};
  Json out = Json::object();
  out["ok"] = true;
  out["startup"] = "ready";
  out["accounts"] = std::move(accounts);
  out["ai"] = std::move(ai);
  out["line"] = Json{{"lineEnabled", member_or(line, "lineEnabled", nullptr)}, {"lineOn", member_or(line, "lineOn", false)}};
  out["assistantLink"] = std::move(link);
  out["pendingProposals"] = pending;
  return out;
}

}  // namespace

const ProviderPreset* provider_preset_for_address(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return nullptr;
  const std::string domain = core::ascii_lower(core::trim_white_space(address.substr(at + 1)));
  if (domain.empty()) return nullptr;
  for (const ProviderPreset& preset : presets()) {
    if (std::find(preset.domains.begin(), preset.domains.end(), domain) != preset.domains.end()) return &preset;
  }
  return nullptr;
}

// Has the same output shape as setup_endpoint_json, which does this for the other endpoint type.
// Change both together, so that found settings and proposed settings keep the same form.
Json preset_endpoint_json(const PresetEndpoint& endpoint) {
  return Json{{"host", endpoint.host}, {"port", endpoint.port}, {"security", endpoint.starttls ? "starttls" : "tls"}};
}

Json setup_endpoint_json(const ProbeEndpoint& endpoint) {
  return Json{{"host", endpoint.host}, {"port", endpoint.port}, {"security", endpoint.starttls ? "starttls" : "tls"}};
}

core::Task<SetupResult> setup_hub_status(HubStateHandle hub, SetupCaller caller, Json args) {
  if (auto allowed = tool_args_allowed(args, {}); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto work = [&hub, &caller]() { return hub_status_blocking(*hub, caller); };
  co_return co_await hub->runtime->run_blocking(work);
}

// Works from the preset table alone and contacts no mail server, so the settings it returns are
// untested for this address. The hub handle is not used.
core::Task<SetupResult> setup_email_find_settings(HubStateHandle, SetupCaller, Json args) {
  if (auto allowed = tool_args_allowed(args, {"address"}); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto address = tool_args_address(args);
  if (!address) co_return std::unexpected(std::move(address.error()));
  const ProviderPreset* preset = provider_preset_for_address(*address);
  if (preset == nullptr) {
    co_return std::unexpected(core::app_error_new(
        "unknown_provider",
        "the Hub knows no settings for this address's provider: ask the person for the server names their "
        "provider publishes, then use email_test_settings"));
  }
  const bool microsoft = preset->password_kind == "microsoft";
  // Password providers can be connected without asking the token refresher. For a Microsoft
  // address the answer depends on whether a client id is configured.
  const bool can_connect = !microsoft || ms_token_refresher_default().client_id.has_value();
  Json out = Json::object();
  out["ok"] = true;
  out["address"] = *address;
  out["provider"] = preset->id;
  out["imap"] = preset_endpoint_json(preset->imap);
  out["smtp"] = preset_endpoint_json(preset->smtp);
  out["usernameForm"] = "address";
  out["passwordKind"] = preset->password_kind;
  out["canConnect"] = can_connect;
  out["microsoftSignIn"] = microsoft;
  out["signInInstruction"] = microsoft ? Json("Tell the person to press \"Sign in with Microsoft\" in the account "
                                              "form; the assistant cannot run that sign-in itself.")
                                       : Json(nullptr);
  out["source"] = "hub_presets";
  co_return out;
}

// Checks everything that can be checked without a password, then stores the settings as a
// proposal. The preset does not fill in servers: both endpoints come from the arguments, and the
// preset serves only the Microsoft refusal and two summary fields.
core::Task<SetupResult> setup_email_propose_account(HubStateHandle hub, SetupCaller caller, Json args) {
  auto fail = [](core::AppError e) -> SetupResult { return std::unexpected(std::move(e)); };
  if (auto allowed = tool_args_allowed(
          args, {"address", "displayName", "imap", "smtp", "username", "extraCaPem", "folder"});
      !allowed) {
    co_return fail(std::move(allowed.error()));
  }
  auto address = tool_args_address(args);
  if (!address) co_return fail(std::move(address.error()));
  const ProviderPreset* preset = provider_preset_for_address(*address);
  // Refused before the other arguments are read, because an "email_account" proposal is confirmed
  // with a password, which this provider's sign-in does not use.
  if (preset != nullptr && preset->password_kind == "microsoft") {
    co_return fail(core::app_error_new("provider_needs_sign_in",
                                       "this provider uses Microsoft sign-in: ask the person to press \"Sign in "
                                       "with Microsoft\" in the account form"));
  }
  auto label = tool_args_optional_text(args, "displayName", kLabelMax);
  if (!label) co_return fail(std::move(label.error()));
  auto imap = tool_args_endpoint(args, "imap");
  if (!imap) co_return fail(std::move(imap.error()));
  auto smtp = tool_args_endpoint(args, "smtp");
  if (!smtp) co_return fail(std::move(smtp.error()));
  auto username = tool_args_optional_text(args, "username", kUsernameMax);
  if (!username) co_return fail(std::move(username.error()));
  auto folder = tool_args_optional_text(args, "folder", kFolderMax);
  if (!folder) co_return fail(std::move(folder.error()));
  auto pem = tool_args_extra_ca_pem(args);
  if (!pem) co_return fail(std::move(pem.error()));

  // Each of these results is an optional inside an expected, so the arrow reaches the optional and
  // its default. Only the label is shortened; the username falls back to the full address.
  const std::string name = label->value_or(first_scalars(*address, kLabelMax));
  const std::string user = username->value_or(*address);
  const std::string box = folder->value_or("INBOX");
  const auto security = [](const ProbeEndpoint& e) { return e.starttls ? "starttls" : "tls"; };
  Json settings = Json::object();
  settings["label"] = name;
  settings["senderAddress"] = *address;
  settings["imap"] = Json::object();
  settings["imap"]["host"] = imap->host;
  settings["imap"]["port"] = imap->port;
  settings["imap"]["security"] = security(*imap);
  settings["imap"]["folder"] = box;
  settings["imap"]["username"] = user;
  settings["smtp"] = Json::object();
  settings["smtp"]["host"] = smtp->host;
  settings["smtp"]["port"] = smtp->port;
  settings["smtp"]["security"] = security(*smtp);
  settings["smtp"]["username"] = user;
  if (*pem) settings["extraCaPem"] = **pem;
  // The settings go through text and the connectors' own parser, so the checks see them as that
  // parser reads them. The parsed copy is used for validation only; the JSON object itself is what
  // gets stored.
  auto read = connectors::email_settings_from_json(core::json_write_compact(settings));
  if (!read) co_return fail(app_error_invalid_request("the settings are not complete"));
  if (auto issues = connectors::validate_email_account_settings(*read); !issues.empty()) {
    core::AppError e = core::settings_invalid_error(issues);
    e.message = "the account settings have problems (see issues)";
    co_return fail(std::move(e));
  }
  {
    // The registry guard ends with this block, before the co_await below. The host is trimmed for
    // the comparison, and the mailbox counts as the same by host and username, not by sender
    // address.
    auto registry = hub_channels_read(*hub);
    if (mailbox_password_account_connected(*registry, core::trim_white_space(imap->host), user)) {
      co_return fail(core::app_error_new("already_connected", "this mailbox is already connected on this hub"));
    }
  }
  Json summary = Json::object();
  summary["address"] = *address;
  summary["displayName"] = name;
  summary["username"] = user;
  summary["folder"] = box;
  summary["imap"] = setup_endpoint_json(*imap);
  summary["smtp"] = setup_endpoint_json(*smtp);
  // The arrow reaches the inner optional, so this tells whether a certificate was given. The outer
  // has_value() would be true for any call that gets this far. The summary states only its
  // presence, while the text itself stays in the settings.
  summary["extraCertificate"] = pem->has_value();
  summary["provider"] = preset ? preset->id : std::string_view("other");
  summary["passwordKind"] = preset ? preset->password_kind : std::string_view("password");
  std::string kind = "email_account";
  // The settings become the proposal's arguments, which apply_proposal later hands to
  // connect_email_account together with the password typed at confirmation. The hub handle is
  // moved away, so nothing after this may use it.
  auto made = setup_proposal_create(std::move(hub), std::move(caller), std::move(kind), std::move(settings),
                                    std::move(summary), std::nullopt);
  co_return co_await std::move(made);
}

core::Task<SetupResult> setup_email_propose_disconnect(HubStateHandle hub, SetupCaller caller, Json args) {
  if (auto allowed = tool_args_allowed(args, {"channelAccountId"}); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto id = tool_args_required_text(args, "channelAccountId", kChannelIdMax);
  if (!id) co_return std::unexpected(std::move(id.error()));
  Json summary;
  {
    auto registry = hub_channels_read(*hub);
    // A registry that is not an object is treated like one without the id, and both end in
    // "unknown_channel".
    auto it = registry->is_object() ? registry->find(*id) : registry->end();
    if (it == registry->end()) {
      co_return std::unexpected(core::app_error_new("unknown_channel", "no account with this id on this hub"));
    }
    // Address and label are copied while the guard is held, because the iterator points into the
    // registry.
    summary = Json::object();
    summary["channelAccountId"] = *id;
    summary["address"] = text_or_empty(*it, "senderAddress");
    summary["label"] = text_or_empty(*it, "label");
  }
  Json proposal_args = Json::object();
  proposal_args["channelAccountId"] = *id;
  std::string kind = "email_disconnect";
  // The id goes in twice: within the arguments, where apply_proposal looks for it, and as the last
  // parameter, which the other proposals leave empty.
  auto made = setup_proposal_create(std::move(hub), std::move(caller), std::move(kind), std::move(proposal_args),
                                    std::move(summary), *id);
  co_return co_await std::move(made);
}

core::Task<SetupResult> setup_line_propose_policy(HubStateHandle hub, SetupCaller caller, Json args) {
  if (auto allowed = tool_args_allowed(args, {"enabled"}); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto it = args.find("enabled");
  // The value is required and must be a real boolean; the text "true" or the number 1 is refused,
  // not converted.
  if (it == args.end() || !it->is_boolean()) {
    co_return std::unexpected(app_error_invalid_request("enabled must be true or false"));
  }
  const bool enabled = it->get<bool>();
  auto load = [&hub]() { return signature_policy_load(*hub->store); };
  // Has to be awaited before hub is moved into the proposal below, since the work reads the store
  // through a reference to it.
  const std::optional<bool> stored = co_await hub->runtime->run_blocking(load);
  Json summary = Json::object();
  summary["enabled"] = enabled;
  // With no stored choice the line counts as off. Enabling it then shows false now and true after.
  // A proposal that would change nothing is still created, with both values equal.
  summary["lineOnNow"] = stored.value_or(false);
  summary["lineOnAfter"] = enabled;
  Json proposal_args = Json::object();
  // Must stay named "enabled": apply_proposal reads this name and passes the value on as
  // "lineEnabled".
  proposal_args["enabled"] = enabled;
  std::string kind = "line_policy";
  auto made = setup_proposal_create(std::move(hub), std::move(caller), std::move(kind), std::move(proposal_args),
                                    std::move(summary), std::nullopt);
  co_return co_await std::move(made);
}

}  // namespace pellacrest::hub
