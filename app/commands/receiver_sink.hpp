// The engine's six transfer sink commands over the receiver's sink runners, and the reading
// of the numeric headers that address a raw chunk.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

// The header's value as an unsigned 64-bit decimal: visible ASCII, an optional "+", digits
// only (leading zeros allowed). Failure: "missing or invalid header {name}".
std::expected<std::uint64_t, std::string> sink_header_u64(const std::map<std::string, std::string>& headers,
                                                          std::string_view name);

ReceiverEngineCommand receiver_sink_open_command();
ReceiverEngineCommand receiver_sink_write_command();
ReceiverEngineCommand receiver_sink_attach_roots_command();
Answer receiver_sink_finish_body(ReceiverCall call);
Answer receiver_sink_abort_file_body(ReceiverCall call);
Answer receiver_sink_abort_body(ReceiverCall call);

}  // namespace pellacrest::app
