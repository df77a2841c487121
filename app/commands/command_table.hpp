// The 60 application commands: name, the webview label that may call each, its family (how
// the dispatcher runs it) and the arguments it reads from the payload, in reading order.
// The permission tables and the dispatcher are both built from this one table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellacrest::app {

enum class CommandFamily {
  hub_task,         // body runs as its own task; a throw or cancellation answers internal_error
  hub_direct,       // body runs inside the command's own task
  receiver_window,  // caller must be "main"; body runs inside the command's own task
  receiver_engine,  // caller must be "receiver-engine"; body runs on the blocking pool
};

enum class ArgKind {
  text,           // required JSON string
  any_json,       // required; any value, null included
  opt_text,       // absent or null: not given
  opt_bool,
  opt_u32,
  opt_u64,
  opt_text_list,
  opt_any_json,
  channel,        // a channel the page created
  number_u64,     // required non-negative integer
  list,           // required JSON array
  raw_body,       // the call's raw body and headers; no payload key
};

struct ArgDef {
  std::string_view key;
  ArgKind kind;
};

struct CommandDef {
  std::string_view name;
  std::string_view caller;  // "hub", "main" or "receiver-engine"
  CommandFamily family;
  std::span<const ArgDef> args;
};

inline constexpr std::string_view kHubLabel = "hub";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kEngineLabel = "receiver-engine";

// All 60, in the dispatcher's match order.
std::span<const CommandDef> command_table();
// Exact, case-sensitive lookup.
const CommandDef* find_command(std::string_view name);
// "vadu_draft_send" -> "vadu-draft-send".
std::string kebab_case(std::string_view name);

}  // namespace pellacrest::app
