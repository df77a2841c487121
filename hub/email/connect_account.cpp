/*
 * Connects a mail account in stages that run from cheap checks to lasting changes. The settings
 * and secret are prepared, the vault and registry are checked, and both servers are tested before
 * anything is stored. store_account then writes vault entry, token cache, registry record and
 * file, and takes them back if the record is refused or cannot be saved. Only after that are the
 * connector installed and the account's task started. email_test shares the preparation and the
 * server test but stops there.
 */
#include "hub/email/connect_account.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/email/channel_accounts.hpp"
#include "hub/email/connector_answers.hpp"
#include "hub/email/email_text.hpp"
#include "hub/email/ms_token_refresh.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_tasks.hpp"
#include "connectors/channel_connector.hpp"
#include "core/clock.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"
#include "hub/store/sealing.hpp"
#include "hub/vault/vault.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

// Overwrites every text of the document, without recursion.
void wipe_json_texts(Json& value) {
  // An explicit stack keeps deeply nested input from using up the call stack. The pointers stay
  // valid because the walk changes only text contents, not the structure. Object keys are not
  // overwritten, only values.
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      wipe_string(v->get_ref<std::string&>());
    } else if (v->is_structured()) {
      for (Json& child : *v) todo.push_back(&child);
    }
  }
}

core::AppError already_connected_error() {
  return core::app_error_new("already_connected", "this mailbox is already connected on this hub");
}

// The lock is released as soon as the answer is known, so this is only a snapshot; store_account
// looks at the vault again under its own lock.
bool vault_open(HubState& state) { return state.vault.lock_ignoring_poison()->has_value(); }

// Deleting the secret of an account that never came to be; a failure leaves an entry no
// record names, which nothing ever reads.
void vault_forget(HubState& state, std::string_view channel_account_id) {
  auto vault = state.vault.lock_ignoring_poison();
  if (vault->has_value()) (void)hub::channel_secret_delete(**vault, channel_account_id);
}

Json account_record(std::string_view id, const PreparedAccount& account, Json settings_json) {
  Json record = Json::object();
  record["channelAccountId"] = id;
  record["kind"] = "email_imap";
  record["label"] = account.settings.label;
  record["senderAddress"] = account.settings.sender_address;
  record["accessMode"] = kAccessModeDirectKeySync;
  record["readOnly"] = false;
  record["settings"] = std::move(settings_json);
  record["connectedAtMs"] = core::now_unix_ms();
  // The member is left out for password accounts, and channel_account_record_read takes its
  // absence as no Microsoft sign-in.
  if (account.sign_in) record["signIn"] = "microsoft";
  return record;
}

// Configuration, then the test of both sides with every secret of the account hidden.
core::Task<std::expected<connectors::ConnectorConfig, core::AppError>> tested_config(std::string id,
                                                                                    const PreparedAccount& account) {
  // The account is held by reference, so the caller must keep it alive until this task has
  // finished; both callers hold it in their own frame while they wait.
  auto config = email_account_settings_check(id, account.settings, account.secret, account.sign_in);
  if (!config) co_return std::unexpected(std::move(config.error()));
  std::vector<std::string> hidden = collect_account_strings(account.secret);
  // The configuration adds what the typed secret does not contain, such as the encoded sign-in
  // strings, so a server that echoes them is covered in the error text too.
  for (auto& s : credential_secret_strings(*config)) hidden.push_back(std::move(s));
  auto test = connection_test(*config, std::move(hidden));
  auto passed = co_await std::move(test);
  if (!passed) co_return std::unexpected(std::move(passed.error()));
  co_return std::move(*config);
}

// Vault entry, record and file, each undone when a later one fails. Blocking.
std::expected<void, core::AppError> store_account(HubState& state, const std::string& id, const PreparedAccount& account) {
  {
    std::string secret_text = core::json_write_compact(account.secret_json);
    auto vault = state.vault.lock_ignoring_poison();
    bool stored = vault->has_value() && hub::channel_secret_put_json(**vault, id, secret_text).has_value();
    // The serialized copy is overwritten before the result is looked at, so the failing path does
    // not skip it.
    hub::wipe_string(secret_text);
    // Nothing else has been kept at this point, so this return needs no undo.
    if (!stored) return std::unexpected(core::app_error_new("vault_unavailable", "the secret cannot be stored"));
  }
  if (account.sign_in) {
    // A negative expiry time is stored as 0, so -5 becomes 0 while a positive time is kept as it
    // is.
    ms_token_cache_put(state, id,
                       OAuthTokenEntry{account.sign_in->access_token, account.sign_in->refresh_token,
                                       std::max<std::int64_t>(account.sign_in->expires_at_ms, 0)});
  }
  // Used by both refusals below. The secret was stored under the new id, so removing it does not
  // touch the entry of an account that already holds the mailbox.
  auto undo_secret = [&] {
    if (account.sign_in) ms_token_cache_remove(state, id);
    vault_forget(state, id);
  };
  Json record = account_record(id, account, connectors::email_settings_to_json(account.settings));

  // No other save may copy the registry between the insert and its save or undo, or it could
  // write an account whose secret the undo deletes.
  std::optional<core::AppError> refused;
  {
    auto saving = channels_file_save_lock(state);
    bool duplicate = false;
    {
      // The registry lock ends with this inner block, while the save lock stays held. The undo
      // after a failed save takes the registry lock again, so it must be free by then.
      auto registry = hub_channels_write(state);
      // Checked again where it counts: another connect of this mailbox may have got here first.
      duplicate = mailbox_already_connected(*registry, account);
      if (!duplicate) (*registry)[id] = std::move(record);
    }
    if (duplicate) {
      refused = already_connected_error();
    } else if (auto saved = channels_file_save_held(state, saving); !saved) {
      // The file was not saved, so the record must also leave the registry; otherwise a later save
      // would write an account whose secret is gone.
      hub_channels_write(state)->erase(id);
      refused = core::app_error_new("storage_error",
                                    std::string("the channel list cannot be saved: ") + saved.error().code);
    }
  }
  if (refused) {
    undo_secret();
    return std::unexpected(std::move(*refused));
  }
  return {};
}

}  // namespace

bool mailbox_password_account_connected(const Json& registry, std::string_view imap_host,
                                        std::string_view imap_username) {
  // A registry that is not an object holds no records, so it blocks no connection.
  if (!registry.is_object()) return false;
  for (const auto& [id, value] : registry.items()) {
    const ChannelAccountRecord record = channel_account_record_read(id, value);
    // The check for an empty host keeps records without an IMAP host from matching a request whose
    // host is empty as well. A missing user name is an empty optional and equals no text, not even
    // an empty one.
    if (!core::trim_white_space(record.imap_host).empty() && addresses_match(record.imap_host, imap_host) &&
        record.imap_username == imap_username) {
      return true;
    }
  }
  return false;
}

bool mailbox_already_connected(const Json& registry, const PreparedAccount& account) {
  if (!account.sign_in) {
    return mailbox_password_account_connected(registry, account.settings.imap.host, account.settings.imap.username);
  }
  if (!registry.is_object()) return false;
  for (const auto& [id, value] : registry.items()) {
    const ChannelAccountRecord record = channel_account_record_read(id, value);
    // A user name that is present but empty still wins over the sender address; the fallback is
    // only for a record without one.
    const std::string& known = record.imap_username ? *record.imap_username : record.sender_address;
    if (addresses_match(known, account.sign_in->address)) return true;
  }
  return false;
}

core::Task<CommandResult> connect_email_account(HubStateHandle state, Json settings, Json secret) {
  // The typed passwords are copied into this frame only; they are overwritten on every way out.
  std::optional<PreparedAccount> prepared;
  // Built before the first check, so each return below runs it. It is declared after the prepared
  // account and therefore destroyed first, while the strings it overwrites still exist. When
  // preparation failed there is no account, and only the incoming secret is overwritten.
  struct Wipe {
    Json& secret;
    std::optional<PreparedAccount>& account;
    ~Wipe() {
      wipe_json_texts(secret);
      if (!account) return;
      wipe_string(account->secret.imap_password);
      wipe_string(account->secret.smtp.password);
      wipe_json_texts(account->secret_json);
    }
  } wipe{secret, prepared};
  if (auto gate = hub_store_handles(*state); !gate) co_return std::unexpected(std::move(gate.error()));
  auto read = email_account_prepare(*state, settings, secret);
  if (!read) co_return std::unexpected(std::move(read.error()));
  prepared = std::move(*read);
  std::optional<PreparedAccount>& account = prepared;
  // Checked early so that a closed vault is reported before any server is contacted.
  if (!vault_open(*state)) co_return std::unexpected(core::app_error_new("vault_unavailable", "the vault is not open"));
  {
    // This block releases the registry lock before the coroutine waits for the servers. The early
    // answer spares a pointless test, but another connect can finish during the wait, which is why
    // store_account repeats the check.
    auto registry = hub_channels_read(*state);
    if (mailbox_already_connected(*registry, *account)) co_return std::unexpected(already_connected_error());
  }
  // The id is needed before the test because the connector configuration is built with it. The
  // vault entry, record, connector and status all use the same one.
  const std::string id = new_channel_id();
  auto tested = tested_config(id, *account);
  auto config = co_await std::move(tested);
  if (!config) co_return std::unexpected(std::move(config.error()));
  // The pending sign-in is taken only after the servers accepted the account, so a failed test
  // returns without reaching this call. If it can no longer be taken, nothing has been stored yet.
  if (account->sign_in && !ms_sign_in_pending_take(*state, account->sign_in->id, true)) {
    co_return std::unexpected(oauth_sign_in_expired_error());
  }

  // The lambda refers to locals of this coroutine, which stay alive in its frame while the
  // blocking work runs.
  auto store = [&]() { return store_account(*state, id, *account); };
  auto stored = co_await state->runtime->run_blocking(store);
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  // The connector and a fresh status are in place before the task for this id is started. The
  // configuration is moved away here and must not be used afterwards.
  channel_connector_install(*state, std::make_shared<connectors::EmailConnector>(std::move(*config)));
  (*hub_channel_status_write(*state))[id] = ChannelSyncStatus{};
  runtime_spawn_task(state, id);
  auto view_of = [&]() { return channel_account_view(*state, id); };
  auto view = co_await state->runtime->run_blocking(view_of);
  Json answer = Json::object();
  answer["ok"] = true;
  answer["channel"] = view ? std::move(*view) : Json(nullptr);
  co_return answer;
}

core::Task<CommandResult> email_test(HubStateHandle state, Json settings, Json secret) {
  if (auto gate = hub_store_handles(*state); !gate) co_return std::unexpected(std::move(gate.error()));
  auto account = email_account_prepare(*state, settings, secret);
  if (!account) co_return std::unexpected(std::move(account.error()));
  // The registry is not consulted, so a mailbox that is already connected can still be tested, and
  // the vault does not have to be open.
  auto tested = tested_config("ch_test", *account);
  auto config = co_await std::move(tested);
  if (!config) co_return std::unexpected(std::move(config.error()));
  co_return Json{{"ok", true}, {"imap", "ok"}, {"smtp", "ok"}};
}

}  // namespace pellacrest::hub
