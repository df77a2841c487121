// The invoke handler: finds the command by name, and when its body is registered starts the
// command as a detached task of the runtime. The task reads the arguments, checks the caller
// where the family asks, runs the body as its family says and answers the page exactly once.
#pragma once

#include <functional>
#include <memory>

#include "app/commands/command_registry.hpp"
#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::app {

// The answers of the hub harness when its body task was lost.
using core::kBodyFailedMessage;
using core::kBodyStoppedMessage;

class CommandDispatcher {
 public:
  // After vadu_reset_local_data answered "ok": true (stops the assistant link, schedules the
  // restart); set by the code that owns those.
  using AfterReset = std::function<void(platform::desktop::App&)>;

  // The app, runtime and registry must outlive every command task.
  CommandDispatcher(platform::desktop::App& app, core::Runtime& runtime, const CommandRegistry& registry);

  // The framework's invoke handler; never blocks.
  bool invoke_handler(platform::desktop::Invocation invocation);
  void set_after_reset(AfterReset hook) { after_reset_ = std::move(hook); }

 private:
  void start(const CommandDef& cmd_def, platform::desktop::Invocation invocation);
  void run_hub_task(const CommandDef& cmd_def, const HubTaskBody& body, platform::desktop::Invocation invocation);

  platform::desktop::App& app_;
  core::Runtime& runtime_;
  const CommandRegistry& registry_;
  AfterReset after_reset_;
};

}  // namespace pellacrest::app
