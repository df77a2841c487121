/*
 * Takes a page's call off the window loop's thread, prepares it as its command family asks, and
 * turns the body's result into a resolve or a reject. The handler only looks up the command and
 * posts the rest to the runtime's executor. There the state look-up, the argument reading and the
 * family's checks run in a fixed order, and the first failure rejects the call. What passes is
 * spawned as a detached task that owns its call data and a copy of the resolver, while app,
 * runtime and registry are used by reference or pointer and must outlive it.
 */
#include "app/commands/command_dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/task_abort.hpp"

namespace pellacrest::app {

namespace {

using platform::desktop::Invocation;
using platform::desktop::Resolver;

// Hub tasks resolve with this value, so the page sees a failure object and not a rejected call.
Json internal_error(std::string_view message) {
  return core::command_failure_json(core::app_error_new("internal_error", message));
}

// For key "hub" and command "hub_status" the text is "state `hub` is not managed for command
// `hub_status`".
std::string state_missing_text(std::string_view key, std::string_view command) {
  return fmt::format("state `{}` is not managed for command `{}`", key, command);
}

// The end of one hub body task. Destroyed without a finish (the runtime dropped the task),
// it answers "the command was stopped".
struct HubOutcome {
  Resolver resolver;
  // Empty for commands other than vadu_reset_local_data, and then skipped in finish.
  CommandDispatcher::AfterReset after_reset;
  platform::desktop::App* app = nullptr;
  bool finished = false;

  HubOutcome(Resolver r, CommandDispatcher::AfterReset hook, platform::desktop::App* a)
      : resolver(std::move(r)), after_reset(std::move(hook)), app(a) {}
  // A copy would have its own `finished` flag and could answer the same call a second time from
  // its destructor.
  HubOutcome(const HubOutcome&) = delete;
  HubOutcome& operator=(const HubOutcome&) = delete;

  void finish(std::exception_ptr error, Json value) {
    // Set before resolving, so that the destructor stays silent even if something below throws.
    finished = true;
    if (error) {
      // The page gets one of two fixed messages, chosen by whether the exception was an abort; the
      // exception's own text is not passed on.
      resolver.resolve(internal_error(core::is_operation_aborted(error) ? kBodyStoppedMessage : kBodyFailedMessage));
      return;
    }
    // Computed before `value` is moved away on the next line. Only a boolean true counts: {"ok":
    // 1} does not start the hook.
    const bool ok = value.is_object() && value.contains("ok") && value["ok"] == true;
    resolver.resolve(std::move(value));
    if (ok && after_reset) {
      try {
        after_reset(*app);
      } catch (...) {
        // The answer is out; a failing follow-up must not reach the runtime.
      }
    }
  }
  ~HubOutcome() {
    if (!finished) resolver.resolve(internal_error(kBodyStoppedMessage));
  }
};

// The outcome is a by-value parameter and so lives in the coroutine frame. If the runtime destroys
// the frame while it is suspended, finish is never reached and the outcome's destructor answers
// instead.
core::Task<void> answer_when_done(core::Task<Json> task, std::shared_ptr<HubOutcome> outcome) {
  std::exception_ptr error;
  Json value;
  try {
    value = co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  outcome->finish(error, std::move(value));
}

// The body is taken by value because a coroutine made from a callable with captures may still use
// them after its first suspension; the copy in this frame keeps them alive until the body ends.
template <class Call>
core::Task<void> run_in_own_task(std::function<core::Task<Answer>(Call)> body, Call call,
                                 Resolver resolver) {
  try {
    Answer answer = co_await body(std::move(call));
    if (answer) resolver.resolve(std::move(*answer));
    else resolver.reject(std::move(answer.error()));
  } catch (...) {
    // Direct and window commands reject with this plain string, unlike hub tasks, which resolve
    // with a failure object.
    resolver.reject(fmt::format("internal_error: {}", kBodyFailedMessage));
  }
}

// Good for one run, because the call is moved out when the body starts.
struct EngineJob {
  ReceiverEngineBody body;
  ReceiverCall call;
};

// The job travels by shared pointer: g++ 12 mishandles coroutine parameters moved into a
// lambda's captures.
core::Task<void> run_on_blocking_pool(core::Runtime& runtime, std::shared_ptr<EngineJob> job,
                                      Resolver resolver) {
  try {
    // A named callable, not a temporary inside the co_await expression (same compiler trouble).
    std::function<Answer()> work = [job] { return job->body(std::move(job->call)); };
    // The coroutine is suspended here while the body works, so a slow body does not hold up the
    // executor.
    Answer answer = co_await runtime.run_blocking(work);
    if (answer) resolver.resolve(std::move(*answer));
    else resolver.reject(std::move(answer.error()));
  } catch (const std::exception& e) {
    // The exception's text reaches the page: a what() of "disk full" gives "blocking worker
    // failed: disk full".
    resolver.reject(fmt::format("blocking worker failed: {}", e.what()));
  } catch (...) {
    resolver.reject("blocking worker failed: unknown failure");
  }
}

// The three text members are there even when not given, as null, while "identifiers" is left out.
// With only kind "x" given, the result is {"kind":"x","identifier":null,"hash":null}.
Json lookup_input(const CommandArgs& args) {
  Json input = Json::object();
  for (const char* key : {"kind", "identifier", "hash"}) {
    auto text = args.text(key);
    input[key] = text ? Json(*text) : Json(nullptr);
  }
  if (auto identifiers = args.json("identifiers")) input["identifiers"] = *identifiers;
  return input;
}

}  // namespace

CommandDispatcher::CommandDispatcher(platform::desktop::App& app, core::Runtime& runtime,
                                     const CommandRegistry& registry)
    : app_(app), runtime_(runtime), registry_(registry) {}

// False means the resolver was not used and nothing was started. True means only that the call was
// accepted; argument and state errors arrive later through the resolver.
bool CommandDispatcher::invoke_handler(Invocation invocation) {
  const CommandDef* cmd_def = find_command(invocation.command);
  if (cmd_def == nullptr || !registry_.has_body(cmd_def->name)) return false;
  // No argument work here: this runs on the window loop's thread.
  auto held = std::make_shared<Invocation>(std::move(invocation));
  boost::asio::post(runtime_.executor(), [this, cmd_def, held] {
    // Copied first, because the invocation is moved into start and the catch below still has to
    // answer.
    Resolver resolver = held->resolver;
    try {
      start(*cmd_def, std::move(*held));
    } catch (...) {
      resolver.reject(fmt::format("internal_error: {}", kBodyFailedMessage));
    }
  });
  return true;
}

// The find results are dereferenced without a null test. That holds because invoke_handler has
// checked has_body and the registry accepts a body only under the family in its table row.
void CommandDispatcher::start(const CommandDef& cmd_def, Invocation invocation) {
  Resolver resolver = invocation.resolver;
  const std::string name(cmd_def.name);
  switch (cmd_def.family) {
    case CommandFamily::hub_task:
      run_hub_task(cmd_def, *registry_.find_hub_task(name), std::move(invocation));
      return;
    case CommandFamily::hub_direct: {
      // Looked up before the arguments are read, so missing state is reported even when an
      // argument is also wrong.
      auto hub = app_.state_any(kHubStateKey);
      if (!hub) {
        resolver.reject(state_missing_text(kHubStateKey, name));
        return;
      }
      auto args = read_command_args(cmd_def, invocation);
      if (!args) {
        resolver.reject(args.error());
        return;
      }
      HubCall call{&app_, name, std::move(*args), std::move(hub), Json()};
      runtime_.spawn_detached(run_in_own_task<HubCall>(*registry_.find_hub_direct(name), std::move(call), resolver));
      return;
    }
    case CommandFamily::receiver_window:
    case CommandFamily::receiver_engine: {
      // Receiver commands go through arguments, `read`, caller, `check` and then state. A wrong
      // caller with a bad argument therefore gets the argument error, not "forbidden".
      auto args = read_command_args(cmd_def, invocation);
      if (!args) {
        resolver.reject(args.error());
        return;
      }
      const ReceiverEngineCommand* engine =
          cmd_def.family == CommandFamily::receiver_engine ? registry_.find_receiver_engine(name) : nullptr;
      // The label is copied because the caller check below still reads it; the headers are moved,
      // as nothing later needs them in the invocation.
      ReceiverCall call{&app_, name, invocation.webview_label, std::move(*args), nullptr,
                        std::move(invocation.headers), nullptr};
      if (engine != nullptr && engine->read) {
        if (auto read = engine->read(call); !read) {
          resolver.reject(read.error());
          return;
        }
      }
      // The access table already split the callers; the family checks again.
      if (invocation.webview_label != cmd_def.caller) {
        resolver.reject("forbidden");
        return;
      }
      if (engine != nullptr && engine->check) {
        if (auto checked = engine->check(call); !checked) {
          resolver.reject(checked.error());
          return;
        }
      }
      // Filled in only now, so `read` and `check` run with a null receiver_handle.
      call.receiver_handle = app_.state_any(kReceiverStateKey);
      if (cmd_def.family == CommandFamily::receiver_window) {
        runtime_.spawn_detached(
            run_in_own_task<ReceiverCall>(*registry_.find_receiver_window(name), std::move(call), resolver));
        return;
      }
      if (!call.receiver_handle) {
        resolver.reject("unavailable");
        return;
      }
      auto job = std::make_shared<EngineJob>(EngineJob{engine->body, std::move(call)});
      runtime_.spawn_detached(run_on_blocking_pool(runtime_, std::move(job), resolver));
      return;
    }
  }
}

void CommandDispatcher::run_hub_task(const CommandDef& cmd_def, const HubTaskBody& body, Invocation invocation) {
  Resolver resolver = invocation.resolver;
  auto hub = app_.state_any(kHubStateKey);
  if (!hub) {
    resolver.reject(state_missing_text(kHubStateKey, cmd_def.name));
    return;
  }
  auto args = read_command_args(cmd_def, invocation);
  if (!args) {
    resolver.reject(args.error());
    return;
  }
  HubCall call{&app_, std::string(cmd_def.name), std::move(*args), std::move(hub), Json()};
  // Must come after the arguments were read and before the call is moved into the body.
  if (cmd_def.name == "vadu_directory_lookup") call.input = lookup_input(call.args);
  // The hook is copied here, so replacing it later does not affect a reset already running.
  auto outcome = std::make_shared<HubOutcome>(
      resolver, cmd_def.name == "vadu_reset_local_data" ? after_reset_ : AfterReset(), &app_);
  std::optional<core::Task<Json>> task;
  try {
    // A body can throw before it returns a task. The outcome then answers with a failure, and the
    // hook is not run.
    task.emplace(body(std::move(call)));
  } catch (...) {
    outcome->finish(std::current_exception(), Json());
    return;
  }
  // A task of the runtime's own, so that a quit aborts it (a sign-in waiting for the browser,
  // say) instead of waiting it out.
  runtime_.spawn_detached(std::string(cmd_def.name), answer_when_done(std::move(*task), std::move(outcome)));
}

}  // namespace pellacrest::app
