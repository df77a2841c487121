/*
 * Keeps one map per command family and lets a body in only if the command table lists its name
 * under that family. All registrations go through one shared check, and look-ups return a pointer
 * into the map or null. The dispatcher relies on this check when it picks a map by the table's
 * family.
 */
#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

namespace {

// The struct has no bool conversion of its own, so this overload tests the body; empty `read` and
// `check` are allowed.
bool has_callable(const ReceiverEngineCommand& command) { return static_cast<bool>(command.body); }
template <class Body>
bool has_callable(const Body& body) { return static_cast<bool>(body); }

template <class Map, class Body>
bool add(Map& map, const CommandRegistry& self, std::string_view name, CommandFamily family, Body body) {
  const CommandDef* cmd_def = find_command(name);
  // has_body searches all four maps, so a name can hold one body in total, not one per family.
  if (cmd_def == nullptr || cmd_def->family != family || !has_callable(body) || self.has_body(name)) return false;
  map.emplace(std::string(name), std::move(body));
  return true;
}

template <class Map>
auto find_in(const Map& map, std::string_view name) -> const typename Map::mapped_type* {
  // The maps compare with std::less<>, so a string_view is looked up without building a string.
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

bool CommandRegistry::hub_task(std::string_view name, HubTaskBody body) {
  return add(hub_task_, *this, name, CommandFamily::hub_task, std::move(body));
}
bool CommandRegistry::hub_direct(std::string_view name, HubDirectBody body) {
  return add(hub_direct_, *this, name, CommandFamily::hub_direct, std::move(body));
}
bool CommandRegistry::receiver_window(std::string_view name, ReceiverWindowBody body) {
  return add(receiver_window_, *this, name, CommandFamily::receiver_window, std::move(body));
}
bool CommandRegistry::receiver_engine(std::string_view name, ReceiverEngineBody body) {
  // The two empty functions are `read` and `check`, which the dispatcher skips when empty.
  return receiver_engine(name, ReceiverEngineCommand{{}, {}, std::move(body)});
}
bool CommandRegistry::receiver_engine(std::string_view name, ReceiverEngineCommand command) {
  return add(receiver_engine_, *this, name, CommandFamily::receiver_engine, std::move(command));
}

bool CommandRegistry::has_body(std::string_view name) const {
  return hub_task_.contains(name) || hub_direct_.contains(name) ||
         receiver_window_.contains(name) || receiver_engine_.contains(name);
}

// The pointer stays valid when more bodies are added, since a std::map does not move its elements.
const HubTaskBody* CommandRegistry::find_hub_task(std::string_view name) const { return find_in(hub_task_, name); }
const HubDirectBody* CommandRegistry::find_hub_direct(std::string_view name) const { return find_in(hub_direct_, name); }
const ReceiverWindowBody* CommandRegistry::find_receiver_window(std::string_view name) const {
  return find_in(receiver_window_, name);
}
const ReceiverEngineCommand* CommandRegistry::find_receiver_engine(std::string_view name) const {
  return find_in(receiver_engine_, name);
}

}  // namespace pellacrest::app
