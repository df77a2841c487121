// Where command bodies are registered, keyed by command name. A command of the table whose
// body is not registered is answered "Command {name} not found", like an unknown name.
//
// Adding a body is one line in register_command_bodies (command_bodies.cpp), for example
//   registry.hub_task("hub_status", &hub_status_body);
// with the body's signature matching the command's family in command_table.cpp:
//   hub_task:        core::Task<Json>(HubCall)       - a failure is a command_failure_json answer
//   hub_direct:      core::Task<Answer>(HubCall)
//   receiver_window: core::Task<Answer>(ReceiverCall)
//   receiver_engine: Answer(ReceiverCall)            - runs on the blocking pool (or a
//                    ReceiverEngineCommand with its own argument reader and pre-check)
// Answer holds a value that resolves the page's call, or (unexpected) one that rejects it.
// Managed state: HubState under key "hub", ReceiverState under key "receiver".
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/command_args.hpp"
#include "core/runtime.hpp"

namespace pellacrest::app {

using Answer = std::expected<Json, Json>;

inline constexpr std::string_view kHubStateKey = "hub";
inline constexpr std::string_view kReceiverStateKey = "receiver";

struct HubCall {
  platform::desktop::App* app = nullptr;
  std::string command;
  CommandArgs args;
  // The body's own hold on the managed hub state, so it can outlive the page's call.
  std::shared_ptr<void> hub_handle;
  // vadu_directory_lookup: the one object {"kind", "identifier", "hash", "identifiers"?}.
  Json input;

  template <class T>
  std::shared_ptr<T> hub() const {
    return app == nullptr ? nullptr : app->state<T>(kHubStateKey);
  }
};

struct ReceiverCall {
  platform::desktop::App* app = nullptr;
  std::string command;
  std::string caller;
  CommandArgs args;
  std::shared_ptr<void> receiver_handle;  // null for receiver_ui_* when none is managed
  // The request's headers (names lower-cased), JSON calls included.
  std::map<std::string, std::string> headers;
  // What an engine command's own argument reader made of its arguments.
  std::shared_ptr<const void> prepared;

  template <class T>
  std::shared_ptr<T> receiver() const {
    return app == nullptr ? nullptr : app->state<T>(kReceiverStateKey);
  }
};

using HubTaskBody = std::function<core::Task<Json>(HubCall)>;
using HubDirectBody = std::function<core::Task<Answer>(HubCall)>;
using ReceiverWindowBody = std::function<core::Task<Answer>(ReceiverCall)>;
using ReceiverEngineBody = std::function<Answer(ReceiverCall)>;

// An engine command with steps of its own around the shared ones. `read` runs as part of the
// argument reading (its text is the rejection, so it forms the argument error itself);
// `check` runs after the caller check and before the state look-up. Either may be empty.
struct ReceiverEngineCommand {
  std::function<std::expected<void, std::string>(ReceiverCall&)> read;
  std::function<std::expected<void, std::string>(ReceiverCall&)> check;
  ReceiverEngineBody body;
};

class CommandRegistry {
 public:
  // Each returns false (and registers nothing) when the name is not a command of that
  // family or already has a body.
  bool hub_task(std::string_view name, HubTaskBody body);
  bool hub_direct(std::string_view name, HubDirectBody body);
  bool receiver_window(std::string_view name, ReceiverWindowBody body);
  bool receiver_engine(std::string_view name, ReceiverEngineBody body);
  bool receiver_engine(std::string_view name, ReceiverEngineCommand command);

  bool has_body(std::string_view name) const;
  const HubTaskBody* find_hub_task(std::string_view name) const;
  const HubDirectBody* find_hub_direct(std::string_view name) const;
  const ReceiverWindowBody* find_receiver_window(std::string_view name) const;
  const ReceiverEngineCommand* find_receiver_engine(std::string_view name) const;

 private:
  std::map<std::string, HubTaskBody, std::less<>> hub_task_;
  std::map<std::string, HubDirectBody, std::less<>> hub_direct_;
  std::map<std::string, ReceiverWindowBody, std::less<>> receiver_window_;
  std::map<std::string, ReceiverEngineCommand, std::less<>> receiver_engine_;
};

// Registers every body this build has. Called once at start-up.
void register_command_bodies(CommandRegistry& registry);

}  // namespace pellacrest::app
