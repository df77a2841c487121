/*
 * Connects callers inside the process to the room hub through numbered legs. Opening a leg admits
 * a hub connection whose sink passes frames and closes to the leg's callback, and sending looks up
 * that connection and hands the data to the hub. The hub's lock and the table's lock are taken one
 * after the other, so each method copies what it needs out of the table before it turns to the
 * hub. A poisoned lock comes back as an error, except in the methods that return nothing, which
 * then do nothing.
 */
#include "receiver/onsite/hubcore/hub_core.hpp"

#include <vector>

namespace pellacrest::receiver {

namespace {

// A leg as the hub sees it; called with the hub's lock held, so it only hands events on.
class LegSink final : public HubSink {
 public:
  LegSink(std::shared_ptr<LegCallback> callback, std::shared_ptr<std::atomic<bool>> closed)
      : callback_(std::move(callback)), closed_(std::move(closed)) {}
  void send_text(HubText text) override {
    callback_->on_leg_event(LegEvent{LegEvent::Kind::frame, *text, 0, {}});
  }
  void close(std::uint16_t code, std::string reason) override {
    // The sink cannot erase its table entry, since the hub's lock is held here and the table's
    // must not be taken with it. It sets this flag instead, and lookup removes the entry later.
    closed_->store(true);
    callback_->on_leg_event(LegEvent{LegEvent::Kind::close, {}, code, std::move(reason)});
  }

 private:
  std::shared_ptr<LegCallback> callback_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

constexpr std::string_view kLegAddress = "127.0.0.1";
constexpr std::string_view kPoisoned = "lock poisoned";

}  // namespace

LoopbackHubCore::LoopbackHubCore(std::string token, SharedOnsiteHub hub, SessionRoom session_room)
    : token_(std::move(token)), hub_(std::move(hub)), session_room_(std::move(session_room)) {}

std::expected<std::uint64_t, std::string> LoopbackHubCore::leg_open(std::shared_ptr<LegCallback> callback) {
  // Shared by the sink and the table entry, so a close that arrives during admission, before the
  // entry exists, is still seen by the first lookup.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto sink = std::make_shared<LegSink>(callback, closed);
  std::string connection;
  {
    auto hub = hub_->lock();
    if (!hub) return std::unexpected(std::string(kPoisoned));
    connection = onsite_hub_admit(**hub, sink, std::string(kLegAddress), "/rv?dt=" + token_);
  }
  const std::uint64_t leg = next_leg_.fetch_add(1);
  auto legs = legs_.lock();
  if (!legs) return std::unexpected(std::string(kPoisoned));
  (*legs)->emplace(leg, LegEntry{std::move(connection), closed, std::move(callback)});
  return leg;
}

// An empty result covers both an unknown leg and one the hub has closed; the send methods turn it
// into false.
std::expected<std::optional<std::string>, std::string> LoopbackHubCore::lookup(std::uint64_t leg) {
  auto legs = legs_.lock();
  if (!legs) return std::unexpected(std::string(kPoisoned));
  auto it = (*legs)->find(leg);
  if (it == (*legs)->end()) return std::nullopt;
  if (it->second.closed->load()) {
    (*legs)->erase(it);
    return std::nullopt;
  }
  return it->second.connection;
}

// Text of exactly 262144 bytes still goes to the hub; one byte more disconnects the leg, and the
// text is not passed on. False means the leg is gone, true that the hub was given the text.
std::expected<bool, std::string> LoopbackHubCore::leg_send_text(std::uint64_t leg, std::string text) {
  auto connection = lookup(leg);
  if (!connection) return std::unexpected(connection.error());
  if (!*connection) return false;
  if (text.size() <= kLegMaxTextBytes) {
    auto hub = hub_->lock();
    if (!hub) return std::unexpected(std::string(kPoisoned));
    onsite_hub_on_text(**hub, **connection, text);
    return true;
  }
  {
    auto hub = hub_->lock();
    if (!hub) return std::unexpected(std::string(kPoisoned));
    onsite_hub_disconnect(**hub, **connection);
  }
  std::shared_ptr<LegCallback> callback;
  {
    auto legs = legs_.lock();
    if (!legs) return std::unexpected(std::string(kPoisoned));
    if (auto it = (*legs)->find(leg); it != (*legs)->end()) {
      // Moved out so that the callback runs after both locks are released. If the entry has
      // vanished in the meantime, no close event is sent from here.
      callback = std::move(it->second.callback);
      (*legs)->erase(it);
    }
  }
  if (callback) callback->on_leg_event(LegEvent{LegEvent::Kind::close, {}, 1009, "message_too_big"});
  return false;
}

std::expected<bool, std::string> LoopbackHubCore::leg_send_binary(std::uint64_t leg) {
  auto connection = lookup(leg);
  if (!connection) return std::unexpected(connection.error());
  if (!*connection) return false;
  auto hub = hub_->lock();
  if (!hub) return std::unexpected(std::string(kPoisoned));
  onsite_hub_on_binary(**hub, **connection);
  return true;
}

// The entry leaves the table before the hub is told, so closing an unknown or already closed leg
// succeeds without a second disconnect.
std::expected<void, std::string> LoopbackHubCore::leg_close(std::uint64_t leg) {
  std::optional<std::string> connection;
  {
    auto legs = legs_.lock();
    if (!legs) return std::unexpected(std::string(kPoisoned));
    if (auto it = (*legs)->find(leg); it != (*legs)->end()) {
      connection = std::move(it->second.connection);
      (*legs)->erase(it);
    }
  }
  if (!connection) return {};
  auto hub = hub_->lock();
  if (!hub) return std::unexpected(std::string(kPoisoned));
  onsite_hub_disconnect(**hub, *connection);
  return {};
}

void LoopbackHubCore::close_all_legs() {
  // The numbers are collected first because leg_close takes the same lock and erases entries. A
  // leg opened after this copy is not closed.
  std::vector<std::uint64_t> ids;
  if (auto legs = legs_.lock()) {
    for (const auto& [id, entry] : **legs) ids.push_back(id);
  } else {
    return;
  }
  for (std::uint64_t id : ids) (void)leg_close(id);
}

void LoopbackHubCore::forget_legs() {
  if (auto legs = legs_.lock()) (*legs)->clear();
}

std::optional<std::string> LoopbackHubCore::session_room(std::string_view session_id) {
  // Calling an empty std::function throws, so a core built without the lookup answers none.
  return session_room_ ? session_room_(session_id) : std::nullopt;
}

}  // namespace pellacrest::receiver
