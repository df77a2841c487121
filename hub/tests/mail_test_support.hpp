// Fixtures of the mail and draft tests: a runtime, a hub state over a fresh in-memory store,
// the body runner, and stored messages built with only what a test cares about.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hub/email/email_dispatch.hpp"
#include "hub/email/mail_command.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_state.hpp"
#include "core/runtime.hpp"
#include "hub/records/message_records.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub::mail_test {

using Json = nlohmann::ordered_json;

inline hub::CanonicalMessage message(std::string id, std::string account, std::string thread, std::uint64_t at_ms,
                                     std::string from = "sender@example.org") {
  hub::CanonicalMessage m;
  m.id = id;
  m.channel_account_id = std::move(account);
  m.external_message_id = "<" + id + "@mail.example>";
  m.idempotency_key = "idem-" + id;
  m.thread_id = std::move(thread);
  m.sender_handle = std::move(from);
  m.recipient_handle = "me@example.org";
  m.subject = "subject of " + id;
  m.original_text = "body text of " + id;
  m.received_at_ms = at_ms;
  return m;
}

// Keeps every event the hub emits.
class RecordingNotifier final : public HubNotifier {
 public:
  void send(std::string_view event, nlohmann::ordered_json payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The "sendState" of each send-state event, in order.
  std::vector<std::string> send_states() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events_)
      if (event == kSendStateEvent) out.push_back(payload["sendState"].get<std::string>());
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

class HubFixture : public ::testing::Test {
 protected:
  HubFixture() : runtime(core::Runtime::Options{2, 4}) {
    auto opened = hub::hub_store_open_in_memory();
    if (!opened) std::abort();
    store = *opened;
    state = hub_runtime_build(runtime, "bz_test", "dev-test", hub::DeviceProfile::desktop_ac, store);
    hub_set_notifier(*state, notifier);
  }

  // An account record in the channel registry, as connect writes it.
  void add_channel(const std::string& id) {
    (*hub_channels_write(*state))[id] = Json{{"channelAccountId", id}, {"kind", "email_imap"}, {"label", id}};
  }

  CommandResult run(core::Task<CommandResult> task) { return runtime.block_on(std::move(task)); }

  void put(const hub::CanonicalMessage& m) { ASSERT_TRUE(hub::store_message_insert(*store, m)); }

  core::Runtime runtime;
  std::shared_ptr<hub::SqliteHubStore> store;
  HubStateHandle state;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
};

// The failure's code, or "ok" for a success.
inline std::string code_of(const CommandResult& r) { return r ? "ok" : r.error().code; }

}  // namespace pellacrest::hub::mail_test
