/*
 * Carries out a setup proposal the person has confirmed, in three steps. confirm_mark checks the
 * stored proposal and saves it as "confirmed", apply_proposal runs the operation that fits its
 * kind, and confirm_settle saves the outcome and builds the answer. The first and last steps run
 * as blocking work under the proposals lock; the apply between them runs without it, because it
 * may suspend for long. A SetupApplyGuard spans all three steps and keeps the id in the hub's
 * applying_proposals set meanwhile.
 */
#include "hub/setup_tools/setup_confirm.hpp"

#include <cstdint>
#include <expected>
#include <utility>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/unicode.hpp"
#include "hub/ai_state/ai_hub.hpp"
#include "hub/ai_state/ai_slot_keys.hpp"
#include "hub/drafts/reply_text.hpp"
#include "hub/email/connect_account.hpp"
#include "hub/email/email_sync.hpp"
#include "hub/setup_tools/setup_proposals.hpp"
#include "hub/store/sealing.hpp"
#include "hub/store/settings_store.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

// Compared with size(), so it counts bytes and not characters, and it bounds each of the two
// passwords separately. Exactly 4096 bytes still passes.
constexpr std::size_t kPasswordMaxBytes = 4096;

// An operation's outcome: its result on success, else its whole failure answer.
struct Applied {
  // Starts as false, so an Applied that only gets a body is a failure; the unknown-kind branch of
  // apply_proposal relies on this.
  bool ok = false;
  Json body;  // the result, or the failure answer
};

// Gives a refusal the id and the state the proposal is in at that moment, so the window can tell a
// decided proposal from one still waiting for a usable password.
Json failure_with_state(const core::AppError& error, std::string_view id, std::string_view state) {
  return core::command_failure_json(core::command_failure_with_details(error, Json{{"id", id}, {"state", state}}));
}

// The failure answer of an operation, or none when its answer says "ok": true.
std::optional<Json> failure_of(const CommandResult& answer) {
  if (!answer) return core::command_failure_json(answer.error());
  auto ok = answer->is_object() ? answer->find("ok") : answer->end();
  // Only a boolean true counts as success. An answer without "ok", or with the text "true", is
  // handed back whole as the failure, so that body need not be an object; confirm_settle deals
  // with that case.
  if (ok != answer->end() && ok->is_boolean() && ok->get<bool>()) return std::nullopt;
  return *answer;
}

// Null is not an object, so calls can be nested: a lookup inside an absent member gives null
// again. It returns a copy, which stays valid when the object passed in was a temporary.
Json member_or_null(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? Json(nullptr) : *it;
}

// The wipe comes before the reset, since reset alone would free the text without overwriting it.
// An empty optional is left alone, so repeated calls do no harm.
void wipe_optional(std::optional<std::string>& text) {
  if (text) wipe_string(*text);
  text.reset();
}

// The secret object of an account proposal; an empty SMTP password means the IMAP one.
Json account_secret(const std::string& password, const std::optional<std::string>& smtp_password) {
  Json smtp = smtp_password && !smtp_password->empty() ? Json{{"mode", "password"}, {"password", *smtp_password}}
                                                       : Json{{"mode", "sameAsImap"}};
  return Json{{"imapPassword", password}, {"smtp", std::move(smtp)}};
}

// The result of a successful apply of each kind.
Json account_result(const CommandResult& answer) {
  // Built before anyone has checked the answer. On a failure the id is null and the fixed "ok"
  // words mean nothing, but applied_of then drops this object and keeps the failure.
  Json id = answer ? member_or_null(member_or_null(*answer, "channel"), "channelAccountId") : Json(nullptr);
  Json out = Json::object();
  out["channelAccountId"] = std::move(id);
  out["imap"] = "ok";
  out["smtp"] = "ok";
  return out;
}

Json disconnect_result(const std::string& id) {
  Json out = Json::object();
  out["channelAccountId"] = id;
  out["disconnected"] = true;
  return out;
}

Json line_result(const CommandResult& answer) {
  Json out = Json::object();
  out["lineOn"] = answer ? member_or_null(*answer, "lineOn") : Json(nullptr);
  out["lineEnabled"] = answer ? member_or_null(*answer, "lineEnabled") : Json(nullptr);
  return out;
}

Json ai_result(const CommandResult& answer) {
  Json out = Json::object();
  out["active"] = answer ? member_or_null(*answer, "active") : Json(nullptr);
  return out;
}

Applied applied_of(const CommandResult& answer, Json result) {
  if (auto failure = failure_of(answer)) return Applied{false, std::move(*failure)};
  return Applied{true, std::move(result)};
}

// Named values only inside co_await: g++ 12 mishandles braced temporaries there.
core::Task<Applied> apply_proposal(HubStateHandle hub, const StoredProposal& p, std::optional<std::string>& password,
                                   std::optional<std::string>& smtp_password) {
  // The proposal and both passwords are references into the coroutine that awaits this one, so
  // they stay valid over every suspension below.
  if (p.kind == "email_account") {
    // The secret holds its own copies, so the originals can be wiped before the connection is
    // awaited. confirm_mark has already refused an absent or empty password, which makes the empty
    // default a mere fallback.
    Json secret = account_secret(password.value_or(""), smtp_password);
    wipe_optional(password);
    wipe_optional(smtp_password);
    auto connect = connect_email_account(hub, p.args, std::move(secret));
    CommandResult answer = co_await std::move(connect);
    Json result = account_result(answer);
    co_return applied_of(answer, std::move(result));
  }
  if (p.kind == "email_disconnect") {
    const Json id = member_or_null(p.args, "channelAccountId");
    const std::string text = id.is_string() ? id.get<std::string>() : std::string();
    auto disconnect = disconnect_channel(hub, text);
    CommandResult answer = co_await std::move(disconnect);
    Json result = disconnect_result(text);
    co_return applied_of(answer, std::move(result));
  }
  if (p.kind == "line_policy") {
    Json args = Json::object();
    // The proposal stores the choice as "enabled", while the policy command takes it as
    // "lineEnabled".
    args["lineEnabled"] = member_or_null(p.args, "enabled");
    auto write = signature_policy_set(hub, std::move(args));
    CommandResult answer = co_await std::move(write);
    Json result = line_result(answer);
    co_return applied_of(answer, std::move(result));
  }
  if (p.kind == "ai_settings") {
    Json args = Json::object();
    args["config"] = p.args;
    // Captures by reference are enough, because this coroutine stays suspended, with its locals
    // intact, until the blocking work has finished.
    auto work = [&hub, &args]() { return ai_settings_apply(*hub, args, core::now_unix_ms()); };
    CommandResult answer = co_await hub->runtime->run_blocking(work);
    Json result = ai_result(answer);
    co_return applied_of(answer, std::move(result));
  }
  const core::AppError unknown = core::app_error_new("unknown_proposal", "this proposal kind is unknown");
  Applied failed;
  failed.body = core::command_failure_json(unknown);
  co_return failed;
}

// Steps before the apply, under the proposals lock: find, check, mark "confirmed", save.
std::expected<StoredProposal, Json> confirm_mark(HubState& hub, const ProposalsGuard& held, const std::string& id,
                                                 const std::optional<std::string>& password,
                                                 const std::optional<std::string>& smtp_password,
                                                 SetupApplyGuard& guard) {
  const std::uint64_t now = hub_now_ms(hub);
  // Housekeeping runs first and the search uses the list it returns, so the state tested below is
  // the one after housekeeping.
  auto list = setup_proposals_housekeep(hub, held, now);
  if (!list) return std::unexpected(core::command_failure_json(list.error()));
  for (StoredProposal& p : *list) {
    if (p.proposal_id != id) continue;
    if (p.state != "pending") {
      return std::unexpected(failure_with_state(
          core::app_error_new("proposal_not_pending", "this proposal was already decided or expired"), id, p.state));
    }
    // Only account proposals need a password. These refusals come before the state changes, so the
    // row stays "pending" and the person can simply try again.
    if (p.kind == "email_account") {
      if (!password || password->empty()) {
        return std::unexpected(failure_with_state(
            core::app_error_new("password_required", "type the account's password to connect it"), id, p.state));
      }
      if (password->size() > kPasswordMaxBytes || (smtp_password && smtp_password->size() > kPasswordMaxBytes)) {
        return std::unexpected(
            failure_with_state(app_error_invalid_request("the password is too long"), id, p.state));
      }
    }
    p.state = "confirmed";
    p.updated_at_ms = now;
    // The id joins the applying set before "confirmed" is saved, and both happen under the
    // proposals lock. In the other order, a "confirmed" row could exist that housekeeping takes
    // for an interrupted apply.
    guard.hold(p.proposal_id);
    if (auto saved = setup_proposal_save(hub, p); !saved) {
      guard.release();
      return std::unexpected(core::command_failure_json(saved.error()));
    }
    setup_proposal_event(hub, p.proposal_id, p.state);
    return std::move(p);
  }
  return std::unexpected(core::command_failure_json(core::app_error_new("unknown_proposal", "no proposal with this id")));
}

// Steps after the apply, under the proposals lock: record the outcome and announce what was stored.
Json confirm_settle(HubState& hub, const ProposalsGuard& held, const StoredProposal& confirmed, Applied applied) {
  const std::uint64_t now = hub_now_ms(hub);
  StoredProposal p = confirmed;
  // The lock was free during the apply, so the row is read again. If the read fails or the row is
  // gone, the copy from confirm_mark is used and the outcome still gets written.
  if (auto fresh = store_setup_proposal_get(*hub.store, confirmed.proposal_id); fresh && fresh->has_value()) {
    p = std::move(**fresh);
  }
  p.updated_at_ms = now;
  Json answer;
  if (!applied.ok) {
    auto code = member_or_null(applied.body, "error_code");
    p.error_code = code.is_string() ? code.get<std::string>() : std::string("failed");
    // Back to "pending" needs both a mendable error and time left. For "auth_failed" with an
    // expiry of 5000, a clock of 4000 gives "pending" and a clock of 5000 gives "failed". This
    // reads applied.body, so it must come before the move below.
    p.state = setup_apply_error_retryable(applied.body) && p.expires_at_ms > now ? "pending" : "failed";
    answer = std::move(applied.body);
    if (!answer.is_object()) answer = Json{{"ok", false}, {"error_code", *p.error_code}};
    answer["id"] = p.proposal_id;
    answer["state"] = p.state;
  } else {
    p.state = "applied";
    // An earlier try may have left a code here when it put the proposal back to "pending".
    p.error_code.reset();
    p.result = applied.body;
    const Json new_id = member_or_null(applied.body, "channelAccountId");
    if (p.kind == "email_disconnect") {
      // The proposal outlives the account it removed, so it no longer names it.
      const Json only{{"channelAccountId", p.channel_account_id ? Json(*p.channel_account_id) : Json(nullptr)}};
      p.args = only;
      p.summary = only;
      p.channel_account_id.reset();
    } else if (p.kind == "email_account" && new_id.is_string()) {
      p.channel_account_id = new_id.get<std::string>();
    }
    answer = Json{{"ok", true}, {"id", p.proposal_id}, {"state", "applied"}, {"result", applied.body}};
  }
  if (auto saved = setup_proposal_save(hub, p); !saved) {
    // The row keeps "confirmed"; "applied" tells whether the change itself was made.
    return core::command_failure_json(core::command_failure_with_details(
        saved.error(), Json{{"id", p.proposal_id}, {"state", "confirmed"}, {"applied", applied.ok}}));
  }
  setup_proposal_event(hub, p.proposal_id, p.state);
  // By now the proposal's own channel_account_id is cleared and saved, so the id is taken from the
  // result, which is set whenever the state is "applied".
  if (p.kind == "email_disconnect" && p.state == "applied") {
    const Json removed = member_or_null(*p.result, "channelAccountId");
    if (removed.is_string()) setup_proposals_remove_for_channel(hub, held, removed.get<std::string>());
  }
  return answer;
}

}  // namespace

// Releasing first keeps one guard to one id. The member is set after the insert, so if the insert
// throws, the guard does not claim an id it never added.
void SetupApplyGuard::hold(std::string id) {
  release();
  hub_->applying_proposals.lock_ignoring_poison()->insert(id);
  id_ = std::move(id);
}

void SetupApplyGuard::release() noexcept {
  if (!id_) return;
  hub_->applying_proposals.lock_ignoring_poison()->erase(*id_);
  id_.reset();
}

// Each issue has to be "key_missing": one other code, or an issue without a code, makes the answer
// false. An empty list is false too, since nothing then shows that keys are the only problem.
bool setup_apply_error_retryable(const Json& failure) {
  const Json code = member_or_null(failure, "error_code");
  if (!code.is_string()) return false;
  const std::string& text = code.get_ref<const std::string&>();
  if (text == "auth_failed" || text == "smtp_auth_failed") return true;
  if (text != "ai_config_invalid") return false;
  const Json issues = member_or_null(failure, "issues");
  if (!issues.is_array() || issues.empty()) return false;
  for (const Json& issue : issues) {
    if (member_or_null(issue, "code") != Json("key_missing")) return false;
  }
  return true;
}

core::Task<Json> setup_proposal_confirm(HubStateHandle hub, std::optional<std::string> id,
                                        std::optional<std::string> password,
                                        std::optional<std::string> smtp_password) {
  // Clears both passwords on every way out, early returns and exceptions included. It refers to
  // the parameters, which live in the coroutine frame and are destroyed after this local.
  struct Wipe {
    std::optional<std::string>& a;
    std::optional<std::string>& b;
    ~Wipe() {
      wipe_optional(a);
      wipe_optional(b);
    }
  } wipe{password, smtp_password};
  if (auto gate = hub_store_handles(*hub); !gate) co_return core::command_failure_json(gate.error());
  const std::string wanted = id ? std::string(core::trim_white_space(*id)) : std::string();
  if (wanted.empty()) co_return core::command_failure_json(app_error_invalid_request("id is required"));

  // Declared at this level so that it outlives the settle step; the id leaves the applying set
  // only after the final state was written.
  SetupApplyGuard guard(*hub);
  // The lock is taken and dropped inside the blocking work, so it is never held across a co_await.
  auto mark = [&]() {
    auto held = hub_proposals_lock(*hub);
    return confirm_mark(*hub, held, wanted, password, smtp_password, guard);
  };
  auto confirmed = co_await hub->runtime->run_blocking(mark);
  if (!confirmed) co_return std::move(confirmed.error());

  Applied applied = co_await apply_proposal(hub, *confirmed, password, smtp_password);
  // For an account proposal these are already empty; for the other kinds, a password that was sent
  // along is cleared here.
  wipe_optional(password);
  wipe_optional(smtp_password);

  auto settle = [&]() {
    auto held = hub_proposals_lock(*hub);
    return confirm_settle(*hub, held, *confirmed, std::move(applied));
  };
  co_return co_await hub->runtime->run_blocking(settle);
}

}  // namespace pellacrest::hub
