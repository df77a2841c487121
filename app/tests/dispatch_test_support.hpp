// A headless app with the real access table, a runtime and a dispatcher, for invoking commands
// as a given webview label the way a page would.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/commands/command_dispatcher.hpp"
#include "app/commands/permission_tables.hpp"
#include "core/runtime.hpp"
#include "platform/desktop/headless_backend.hpp"

namespace pellacrest::app::testing {

using platform::desktop::HeadlessApp;

// The dispatcher is built from the app, the runtime and the registry, so it is declared after them
// and destroyed before them.
struct DispatchRig {
  CommandRegistry registry;
  core::Runtime runtime{core::Runtime::Options{2, 2}};
  std::unique_ptr<HeadlessApp> app;
  std::unique_ptr<CommandDispatcher> dispatcher;
  std::thread loop;

  explicit DispatchRig(platform::desktop::AccessTable access = resolved_grants()) {
    platform::desktop::AppConfig config;
    config.identifier = "com.example.test";
    config.access = std::move(access);
    app = std::make_unique<HeadlessApp>(std::move(config));
    dispatcher = std::make_unique<CommandDispatcher>(*app, runtime, registry);
    app->set_invoke_handler([this](platform::desktop::Invocation inv) {
      return dispatcher->invoke_handler(std::move(inv));
    });
    // The constructor yields until its own thread no longer counts as the main one, so the loop
    // thread has taken that role before a test makes its first call.
    loop = std::thread([this] { app->run(nullptr); });
    while (app->on_main_thread()) std::this_thread::yield();
  }
  // exit lets run return, without which join would block; the runtime is stopped only after the
  // loop has ended.
  ~DispatchRig() {
    app->exit(0);
    loop.join();
    runtime.stop();
  }

  HeadlessApp::Outcome call(std::string label, std::string command, platform::desktop::Payload payload) {
    auto f = app->invoke(std::move(label), std::move(command), std::move(payload));
    // A call still unanswered after ten seconds becomes an unresolved outcome, so the test fails
    // and does not hang here.
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "timed out"};
    return f.get();
  }
};

}  // namespace pellacrest::app::testing
