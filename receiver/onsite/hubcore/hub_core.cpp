#include "receiver/onsite/hubcore/hub_core.hpp"

#include <vector>

namespace pellacrest::receiver {

namespace {

// A leg as the hub sees it; called with the hub's lock held, so it only hands events on.
class LegSink final : public HubSink {
 public:
  LegSink(std::shared_ptr<LegCallback> callback, std::shared_ptr<std::atomic<bool>> closed)
      : callback_(std::move(callback)), closed_(std::move(closed)) {}
  void send_text(std::string text) override {
    callback_->on_leg_event(LegEvent{LegEvent::Kind::frame, std::move(text), 0, {}});
  }
  void close(std::uint16_t code, std::string reason) override {
    closed_->store(true);
    callback_->on_leg_event(LegEvent{LegEvent::Kind::close, {}, code, std::move(reason)});
  }

 private:
  std::shared_ptr<LegCallback> callback_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

constexpr std::string_view kLegAddress = "127.0.0.1";

}  // namespace

LoopbackHubCore::LoopbackHubCore(std::string token, SharedOnsiteHub hub, SessionRoom session_room)
    : token_(std::move(token)), hub_(std::move(hub)), session_room_(std::move(session_room)) {}

std::uint64_t LoopbackHubCore::leg_open(std::shared_ptr<LegCallback> callback) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto sink = std::make_shared<LegSink>(callback, closed);
  std::string connection;
  if (auto hub = hub_->lock()) {
    connection = onsite_hub_admit(**hub, sink, std::string(kLegAddress), "/rv?dt=" + token_);
  } else {
    closed->store(true);
  }
  const std::uint64_t leg = next_leg_.fetch_add(1);
  if (auto legs = legs_.lock()) (*legs)->emplace(leg, LegEntry{std::move(connection), closed, std::move(callback)});
  return leg;
}

std::optional<std::string> LoopbackHubCore::lookup(std::uint64_t leg) {
  auto legs = legs_.lock();
  if (!legs) return std::nullopt;
  auto it = (*legs)->find(leg);
  if (it == (*legs)->end()) return std::nullopt;
  if (it->second.closed->load()) {
    (*legs)->erase(it);
    return std::nullopt;
  }
  return it->second.connection;
}

bool LoopbackHubCore::leg_send_text(std::uint64_t leg, std::string text) {
  auto connection = lookup(leg);
  if (!connection) return false;
  if (text.size() <= kLegMaxTextBytes) {
    auto hub = hub_->lock();
    if (!hub) return false;
    onsite_hub_on_text(**hub, *connection, text);
    return true;
  }
  if (auto hub = hub_->lock()) onsite_hub_disconnect(**hub, *connection);
  std::shared_ptr<LegCallback> callback;
  if (auto legs = legs_.lock()) {
    if (auto it = (*legs)->find(leg); it != (*legs)->end()) {
      callback = std::move(it->second.callback);
      (*legs)->erase(it);
    }
  }
  if (callback) callback->on_leg_event(LegEvent{LegEvent::Kind::close, {}, 1009, "message_too_big"});
  return false;
}

bool LoopbackHubCore::leg_send_binary(std::uint64_t leg) {
  auto connection = lookup(leg);
  if (!connection) return false;
  auto hub = hub_->lock();
  if (!hub) return false;
  onsite_hub_on_binary(**hub, *connection);
  return true;
}

void LoopbackHubCore::leg_close(std::uint64_t leg) {
  std::optional<std::string> connection;
  if (auto legs = legs_.lock()) {
    if (auto it = (*legs)->find(leg); it != (*legs)->end()) {
      connection = std::move(it->second.connection);
      (*legs)->erase(it);
    }
  }
  if (!connection) return;
  if (auto hub = hub_->lock()) onsite_hub_disconnect(**hub, *connection);
}

void LoopbackHubCore::close_all_legs() {
  std::vector<std::uint64_t> ids;
  if (auto legs = legs_.lock()) {
    for (const auto& [id, entry] : **legs) ids.push_back(id);
  } else {
    return;
  }
  for (std::uint64_t id : ids) leg_close(id);
}

void LoopbackHubCore::forget_legs() {
  if (auto legs = legs_.lock()) (*legs)->clear();
}

std::optional<std::string> LoopbackHubCore::session_room(std::string_view session_id) {
  return session_room_ ? session_room_(session_id) : std::nullopt;
}

}  // namespace pellacrest::receiver
