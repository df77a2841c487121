/*
 * Keeps setup proposals in the store and moves them from "pending" to a final state, announcing
 * each change as an event. The coroutines share one pattern: they wrap their store work in a
 * lambda, and under_lock runs it on the blocking pool with the proposals lock held. Each lambda
 * begins with housekeeping, so the list it searches has overdue proposals already expired and
 * cut-off applies already failed. A guard parameter on the housekeeping and removal functions
 * makes a caller show that it holds the lock. Ownership rests on the source text, which the
 * tool-facing functions compare with the caller's own.
 */
#include "hub/setup_tools/setup_proposals.hpp"

#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "hub/ai_state/ai_slot_keys.hpp"
#include "hub/assistant_link/random_label.hpp"
#include "hub/error_codes.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/store/settings_store.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

// Finished proposals stay for 86400000 ms, which is 24 hours, counted from their last change and
// not from their creation.
constexpr std::uint64_t kFinishedKeepMs = 86400000;
constexpr std::size_t kFinishedKeepCount = 50;
constexpr std::size_t kFinishedShown = 20;
// An id made here is "sp_" plus 32 hex digits, 35 characters, so it fits this limit on the
// proposalId argument.
constexpr std::size_t kProposalIdArgMax = 64;
// Mixed into the id derivation so no other use of the random bytes yields the same text.
constexpr std::string_view kProposalIdLabel = "pcr.setup-proposals.id.v1";

// Comparing against max - b keeps the test itself from wrapping. With a at max - 5 and b at 900000
// the answer is max, where a plain sum would wrap to a small number and make a deadline look long
// past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// JSON equality where member order does not count (ordered_json's == is order-sensitive).
bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // Equal sizes and unique keys make one direction enough: if each key of a is in b with the
    // same value, b has no room for another. So {"x":1,"y":2} equals {"y":2,"x":1}, at any depth.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  // Element order does count in arrays: [1,2] and [2,1] differ. The recursion is still needed so
  // that objects inside an array compare without regard to member order.
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  // Reached by scalars and by values of different types; an object against an array is simply
  // unequal.
  return a == b;
}

// Takes the first 16 derived bytes as 32 lower-case hex digits. Without a random source it fails
// with "internal_error" instead of falling back to a predictable id.
std::expected<std::string, core::AppError> proposal_id_new() {
  auto derived = random_label_32(kProposalIdLabel);
  if (!derived) return std::unexpected(core::app_error_new("internal_error", "no random source"));
  return "sp_" + core::hex_lower(core::ByteView(*derived).first(16));
}

core::AppError store_error(const HubError& error) { return hub_error_code(error, "storage_error"); }

// The status view followed by "ok": true.
Json status_answer(const StoredProposal& p) {
  Json out = setup_proposal_status_json(p);
  out["ok"] = true;
  return out;
}

// The blocking run of `work` (answering SetupResult) under the proposals lock. Both live in
// the awaiting task's frame, which run_blocking keeps until the work is done.
template <class Work>
core::Task<SetupResult> under_lock(HubState& hub, Work& work) {
  auto job = [&hub, &work]() -> SetupResult {
    // The lock is taken inside the job, so the pool thread that locks it also releases it when
    // work returns, and the awaiting coroutine never holds it while suspended.
    auto held = hub_proposals_lock(hub);
    return work(held);
  };
  return hub.runtime->run_blocking(std::move(job));
}

}  // namespace

ProposalsGuard hub_proposals_lock(HubState& state) { return state.proposals_lock.lock_ignoring_poison(); }

std::uint64_t hub_now_ms(const HubState& state) {
  // A wall clock before 1970 is negative and counts as 0. Cast directly, -1 would become the
  // largest unsigned value and every pending proposal would look overdue.
  const std::int64_t wall = core::now_unix_ms();
  return saturating_add(wall < 0 ? 0 : static_cast<std::uint64_t>(wall),
                        state.clock_offset_ms.load(std::memory_order_relaxed));
}

void setup_proposal_event(HubState& state, std::string_view id, std::string_view proposal_state) {
  hub_emit(state, kSetupProposalEvent, Json{{"id", id}, {"state", proposal_state}});
}

// Any other state, such as "pending" or "confirmed", counts as open: housekeeping does not delete
// it and the listings put it in the first group. A new final state has to be added here to be
// cleaned up.
bool setup_state_is_final(std::string_view state) {
  return state == "applied" || state == "failed" || state == "rejected" || state == "expired";
}

// Leaves out source and args, which only the window's view carries, and names the id "proposalId"
// where that view says "id". An unset errorCode or result is left out, not written as null.
Json setup_proposal_status_json(const StoredProposal& p) {
  Json out = Json::object();
  out["proposalId"] = p.proposal_id;
  out["kind"] = p.kind;
  out["state"] = p.state;
  out["createdAtMs"] = p.created_at_ms;
  out["expiresAtMs"] = p.expires_at_ms;
  out["summary"] = p.summary;
  if (p.error_code) out["errorCode"] = *p.error_code;
  if (p.result) out["result"] = *p.result;
  return out;
}

Json setup_proposal_json(const StoredProposal& p) {
  Json out = Json::object();
  out["id"] = p.proposal_id;
  out["kind"] = p.kind;
  out["source"] = p.source;
  out["sourceName"] = p.source_name;
  out["createdAtMs"] = p.created_at_ms;
  out["expiresAtMs"] = p.expires_at_ms;
  out["summary"] = p.summary;
  out["args"] = p.args;
  out["state"] = p.state;
  if (p.error_code) out["errorCode"] = *p.error_code;
  if (p.result) out["result"] = *p.result;
  return out;
}

std::expected<void, core::AppError> setup_proposal_save(HubState& state, const StoredProposal& proposal) {
  auto put = store_setup_proposal_put(*state.store, proposal);
  if (!put) return std::unexpected(store_error(put.error()));
  return {};
}

std::expected<std::vector<StoredProposal>, core::AppError> setup_proposals_housekeep(HubState& state,
                                                                                     const ProposalsGuard& /*held*/,
                                                                                     std::uint64_t now) {
  auto all = store_setup_proposals_list(*state.store);
  if (!all) return std::unexpected(store_error(all.error()));
  // This copies the set, and the inner lock is released at the end of the statement, so it is not
  // held during the store calls below.
  const std::set<std::string, std::less<>> applying = *state.applying_proposals.lock_ignoring_poison();
  std::vector<StoredProposal> kept;
  std::size_t finished = 0;
  for (StoredProposal& p : *all) {
    // The deadline itself is already too late: a proposal created at 1000 expires at 901000, and a
    // run at exactly 901000 expires it. The change is made in memory even when the save fails, so
    // callers never see an overdue proposal as pending.
    if (p.state == "pending" && p.expires_at_ms <= now) {
      p.state = "expired";
      p.error_code = "expired";
      p.updated_at_ms = now;
      (void)setup_proposal_save(state, p);
      setup_proposal_event(state, p.proposal_id, p.state);
    } else if (p.state == "confirmed" && !applying.contains(p.proposal_id)) {
      // Its apply was cut off, by a restart for example.
      p.state = "failed";
      p.error_code = "interrupted";
      p.updated_at_ms = now;
      (void)setup_proposal_save(state, p);
      setup_proposal_event(state, p.proposal_id, p.state);
    }
    // Tested after the transitions above, so a proposal that has just expired or failed counts as
    // finished in the same run. Its age is then 0 and only the count limit can remove it.
    if (setup_state_is_final(p.state)) {
      ++finished;
      // If the clock moved back behind the last change, the age is 0; the unsigned subtraction
      // would otherwise wrap and delete a fresh record.
      const std::uint64_t age = now > p.updated_at_ms ? now - p.updated_at_ms : 0;
      // Finished ones are counted in list order, so the 50th stays and the 51st goes. The list
      // must come newest first for the oldest to be the ones dropped.
      if (age > kFinishedKeepMs || finished > kFinishedKeepCount) {
        (void)store_setup_proposal_delete(*state.store, p.proposal_id);
        // The record leaves the answer even if its deletion failed, so callers do not see it
        // either way.
        continue;
      }
    }
    kept.push_back(std::move(p));
  }
  return kept;
}

core::Task<SetupResult> setup_proposal_create(HubStateHandle hub, SetupCaller caller, std::string kind, Json args,
                                              Json summary, std::optional<std::string> channel_account_id) {
  // The lambda captures the parameters by reference. They live in this coroutine's frame, which
  // stays alive until the co_await below has finished, so awaiting is required here.
  auto work = [&](const ProposalsGuard& held) -> SetupResult {
    const std::uint64_t now = hub_now_ms(*hub);
    auto list = setup_proposals_housekeep(*hub, held, now);
    if (!list) return std::unexpected(std::move(list.error()));
    const std::string source = caller.source();
    std::size_t pending = 0;
    for (const StoredProposal& p : *list) {
      if (p.state != "pending" || p.source != source) continue;
      // An equal proposal is answered before the limit is checked, so a caller with five waiting
      // can repeat one of them and get its status instead of "too_many_pending". Only pending ones
      // match; after a rejection the same request makes a new proposal.
      if (p.kind == kind && same_value(p.args, args)) {
        Json out = status_answer(p);
        out["alreadyPending"] = true;
        return out;
      }
      ++pending;
    }
    // Checked before saving, so four waiting proposals allow a fifth and five refuse the next.
    // Confirmed ones were skipped above and do not use up the limit.
    if (pending >= kMaxPendingPerSource) {
      return std::unexpected(core::app_error_new(
          "too_many_pending",
          "at most 5 proposals may wait for the person at a time; wait until they confirm or reject one"));
    }
    auto id = proposal_id_new();
    if (!id) return std::unexpected(std::move(id.error()));
    StoredProposal p;
    p.proposal_id = std::move(*id);
    p.kind = kind;
    p.source = source;
    p.source_name = caller.source_name();
    p.created_at_ms = now;
    p.expires_at_ms = saturating_add(now, kProposalLifeMs);
    p.updated_at_ms = now;
    p.state = "pending";
    p.args = args;
    p.summary = summary;
    p.channel_account_id = channel_account_id;
    // Saved before the event goes out, so a listener that reads the list on hearing it finds the
    // proposal. A failed save announces nothing.
    if (auto saved = setup_proposal_save(*hub, p); !saved) return std::unexpected(std::move(saved.error()));
    setup_proposal_event(*hub, p.proposal_id, p.state);
    Json out = status_answer(p);
    out["next"] = "The person confirms or rejects this in the Pellacrest Hub window. Check it with proposal_status.";
    return out;
  };
  co_return co_await under_lock(*hub, work);
}

core::Task<void> setup_proposals_expire_for_source(HubStateHandle hub, std::optional<std::string> source,
                                                   std::string error_code) {
  auto work = [&](const ProposalsGuard& held) -> SetupResult {
    const std::uint64_t now = hub_now_ms(*hub);
    auto list = setup_proposals_housekeep(*hub, held, now);
    if (!list) return Json();
    for (StoredProposal& p : *list) {
      if (p.state != "pending") continue;
      // Without a source, the "client:" prefix picks out the paired programs, so the assistant's
      // own proposals stay pending. The prefix must match what SetupCaller::source() writes.
      const bool matches = source ? p.source == *source : p.source.starts_with("client:");
      if (!matches) continue;
      p.state = "expired";
      p.error_code = error_code;
      p.updated_at_ms = now;
      (void)setup_proposal_save(*hub, p);
      setup_proposal_event(*hub, p.proposal_id, p.state);
    }
    return Json();
  };
  (void)co_await under_lock(*hub, work);
}

core::Task<SetupResult> setup_proposals_list_all(HubStateHandle hub) {
  if (auto gate = hub_store_handles(*hub); !gate) co_return std::unexpected(std::move(gate.error()));
  auto work = [&](const ProposalsGuard& held) -> SetupResult {
    auto list = setup_proposals_housekeep(*hub, held, hub_now_ms(*hub));
    if (!list) return std::unexpected(std::move(list.error()));
    Json proposals = Json::array();
    // Two passes over the same list put open proposals before finished ones while keeping the
    // list's order inside each group.
    for (const StoredProposal& p : *list)
      if (!setup_state_is_final(p.state)) proposals.push_back(setup_proposal_json(p));
    for (const StoredProposal& p : *list)
      if (setup_state_is_final(p.state)) proposals.push_back(setup_proposal_json(p));
    return Json{{"ok", true}, {"proposals", std::move(proposals)}};
  };
  co_return co_await under_lock(*hub, work);
}

core::Task<SetupResult> setup_proposal_reject(HubStateHandle hub, Json args) {
  if (auto gate = hub_store_handles(*hub); !gate) co_return std::unexpected(std::move(gate.error()));
  auto it = args.is_object() ? args.find("id") : args.end();
  if (it == args.end() || !it->is_string()) co_return std::unexpected(app_error_invalid_request("id is required"));
  const std::string id = it->get<std::string>();
  auto work = [&](const ProposalsGuard& held) -> SetupResult {
    const std::uint64_t now = hub_now_ms(*hub);
    auto list = setup_proposals_housekeep(*hub, held, now);
    if (!list) return std::unexpected(std::move(list.error()));
    for (StoredProposal& p : *list) {
      if (p.proposal_id != id) continue;
      // Housekeeping has just run, so a proposal whose deadline has passed is refused here with
      // state "expired" even if nothing had expired it before this call.
      if (p.state != "pending") {
        return std::unexpected(core::command_failure_with_details(
            core::app_error_new("proposal_not_pending", "this proposal was already decided or expired"),
            Json{{"state", p.state}}));
      }
      p.state = "rejected";
      p.error_code.reset();
      p.updated_at_ms = now;
      if (auto saved = setup_proposal_save(*hub, p); !saved) return std::unexpected(std::move(saved.error()));
      setup_proposal_event(*hub, p.proposal_id, p.state);
      return Json{{"ok", true}, {"id", p.proposal_id}, {"state", "rejected"}};
    }
    return std::unexpected(core::app_error_new("unknown_proposal", "no proposal with this id"));
  };
  co_return co_await under_lock(*hub, work);
}

void setup_proposals_remove_for_channel(HubState& state, const ProposalsGuard& /*held*/,
                                        std::string_view channel_account_id) {
  // The ids are collected before the delete because the rows cannot be listed afterwards.
  // Proposals without an account never match, since an empty optional is unequal to any text.
  std::vector<std::string> ids;
  // A list that cannot be read names nothing; the delete below still runs.
  if (auto all = store_setup_proposals_list(*state.store)) {
    for (const auto& proposal : *all) {
      if (proposal.channel_account_id == channel_account_id) ids.push_back(proposal.proposal_id);
    }
  }
  if (!store_setup_proposals_delete_by_channel(*state.store, channel_account_id)) return;
  for (const auto& id : ids) setup_proposal_event(state, id, "removed");
}

core::Task<SetupResult> setup_proposals_list_own(HubStateHandle hub, SetupCaller caller) {
  auto work = [&](const ProposalsGuard& held) -> SetupResult {
    auto list = setup_proposals_housekeep(*hub, held, hub_now_ms(*hub));
    if (!list) return std::unexpected(std::move(list.error()));
    const std::string source = caller.source();
    Json proposals = Json::array();
    for (const StoredProposal& p : *list)
      if (p.source == source && !setup_state_is_final(p.state)) proposals.push_back(setup_proposal_status_json(p));
    std::size_t shown = 0;
    for (const StoredProposal& p : *list) {
      if (p.source != source || !setup_state_is_final(p.state)) continue;
      // The counter is compared before it is raised, so finished proposals 1 to 20 are added and
      // the 21st ends the loop. Open ones are not limited here.
      if (shown++ == kFinishedShown) break;
      proposals.push_back(setup_proposal_status_json(p));
    }
    return Json{{"ok", true}, {"proposals", std::move(proposals)}};
  };
  co_return co_await under_lock(*hub, work);
}

core::Task<SetupResult> setup_proposal_status_tool(HubStateHandle hub, SetupCaller caller, Json args) {
  if (auto allowed = tool_args_allowed(args, {"proposalId"}); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto id = tool_args_required_text(args, "proposalId", kProposalIdArgMax);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto work = [&](const ProposalsGuard& held) -> SetupResult {
    auto list = setup_proposals_housekeep(*hub, held, hub_now_ms(*hub));
    if (!list) return std::unexpected(std::move(list.error()));
    const std::string source = caller.source();
    for (const StoredProposal& p : *list) {
      // Both id and source must match. Another source's proposal gets the same "unknown_proposal"
      // as an id that does not exist, so the answer does not reveal that it is there.
      if (p.proposal_id == *id && p.source == source) return status_answer(p);
    }
    return std::unexpected(core::app_error_new("unknown_proposal", "you have no proposal with this id"));
  };
  co_return co_await under_lock(*hub, work);
}

}  // namespace pellacrest::hub
