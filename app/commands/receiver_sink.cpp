/*
 * Carries incoming file data from engine commands to the receiver's sink runners. The open, write
 * and attach-roots commands work in two steps: a hook decodes the input and leaves it in
 * call.prepared, then the body takes it from there. A failing hook returns its error text and
 * prepares nothing. Finish and the two aborts are plain bodies that take their numbers straight
 * from the arguments. Each body needs a receiver state and rejects with "unavailable" otherwise.
 */
#include "app/commands/receiver_sink.hpp"

#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "receiver/runners.hpp"
#include "receiver/types/sink_open.hpp"
#include "core/ascii.hpp"

namespace pellacrest::app {

namespace {

using receiver::ReceiverState;

// The address of one raw chunk, decoded from the request headers by the write command's check and
// read back by its body.
struct WriteTarget {
  std::uint64_t sink_id = 0;
  std::uint64_t file = 0;
  std::uint64_t offset = 0;
};

std::unexpected<Json> reject(std::string text) { return std::unexpected(Json(std::move(text))); }

std::string argument_error(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The dispatcher found a receiver state under the key; it must also be ours.
std::shared_ptr<ReceiverState> receiver_of(const ReceiverCall& call) { return call.receiver<ReceiverState>(); }

// A runner without a result answers null on success; its error text becomes the rejection.
Answer null_or_reject(const std::expected<void, std::string>& result) {
  if (!result) return reject(result.error());
  return Json(nullptr);
}

}  // namespace

// Finds the header by name without regard to case, then parses in two passes: character range
// first, digits second. Each failure gives the same message, so callers cannot tell a missing
// header from a malformed one.
std::expected<std::uint64_t, std::string> sink_header_u64(const std::map<std::string, std::string>& headers,
                                                          std::string_view name) {
  auto bad = [&] { return std::unexpected(fmt::format("missing or invalid header {}", name)); };
  const std::string* value = nullptr;
  for (const auto& [key, text] : headers) {
    if (core::iequals_ascii(key, name)) {
      value = &text;
      break;
    }
  }
  if (value == nullptr || value->empty()) return bad();
  std::string_view digits = *value;
  // Spaces are refused, not trimmed. Bytes above 0x7e fail whether char is signed or not: as
  // negative values they fall below 0x21.
  for (char c : digits)
    if (c < 0x21 || c > 0x7e) return bad();
  // Drops one sign only: "+5" gives 5, "+" fails as empty, and "++5" fails at the second plus in
  // the digit loop.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return bad();
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a next digit of 5 gives exactly the maximum and passes, while 6 lowers
    // the limit to 1844674407370955160 and fails.
    if (n > (kMax - d) / 10) return bad();
    n = n * 10 + d;
  }
  return n;
}

ReceiverEngineCommand receiver_sink_open_command() {
  ReceiverEngineCommand command;
  command.read = [](ReceiverCall& call) -> std::expected<void, std::string> {
    // A missing payload is read as JSON null, so the record reader decides on it and its error
    // text is used.
    auto request = receiver::sink_open_record_read(call.args.json("payload").value_or(Json()));
    if (!request) return std::unexpected(argument_error("payload", call.command, request.error()));
    call.prepared = std::make_shared<const receiver::SinkOpenRequest>(std::move(*request));
    return {};
  };
  command.body = [](ReceiverCall call) -> Answer {
    auto rx = receiver_of(call);
    if (!rx) return reject("unavailable");
    // The cast is unchecked, so its type must match what the hook stored. The reference outlives
    // the temporary pointer because call.prepared still owns the object.
    const auto& request = *std::static_pointer_cast<const receiver::SinkOpenRequest>(call.prepared);
    auto id = receiver::receiver_sink_open_run(*rx, request, call.caller);
    if (!id) return reject(id.error());
    return Json(*id);
  };
  return command;
}

ReceiverEngineCommand receiver_sink_write_command() {
  ReceiverEngineCommand command;
  command.check = [](ReceiverCall& call) -> std::expected<void, std::string> {
    WriteTarget target;
    // Headers are read in this order and the first bad one is reported. They come before the body
    // test, so a call lacking both a header and raw bytes gets the header's message.
    for (auto [name, slot] : {std::pair{"x-sink-id", &target.sink_id}, std::pair{"x-file", &target.file},
                              std::pair{"x-offset", &target.offset}}) {
      auto n = sink_header_u64(call.headers, name);
      if (!n) return std::unexpected(n.error());
      *slot = *n;
    }
    if (!call.args.raw) return std::unexpected(std::string("expected raw binary body for receiver_sink_write"));
    call.prepared = std::make_shared<const WriteTarget>(target);
    return {};
  };
  command.body = [](ReceiverCall call) -> Answer {
    auto rx = receiver_of(call);
    if (!rx) return reject("unavailable");
    const auto& target = *std::static_pointer_cast<const WriteTarget>(call.prepared);
    return null_or_reject(receiver::receiver_sink_write_run(*rx, target.sink_id, target.file, target.offset,
                                                            call.args.raw->bytes, call.caller));
  };
  return command;
}

ReceiverEngineCommand receiver_sink_attach_roots_command() {
  ReceiverEngineCommand command;
  command.read = [](ReceiverCall& call) -> std::expected<void, std::string> {
    // The whole list is decoded before the body runs, so one bad entry refuses the call and no
    // root is attached.
    auto roots = core::read_json_value<std::vector<receiver::TransferRoot>>(call.args.json("roots").value_or(Json()));
    if (!roots) return std::unexpected(argument_error("roots", call.command, roots.error().text()));
    call.prepared = std::make_shared<const std::vector<receiver::TransferRoot>>(std::move(*roots));
    return {};
  };
  command.body = [](ReceiverCall call) -> Answer {
    auto rx = receiver_of(call);
    if (!rx) return reject("unavailable");
    const auto& roots = *std::static_pointer_cast<const std::vector<receiver::TransferRoot>>(call.prepared);
    return null_or_reject(
        receiver::receiver_sink_attach_roots_run(*rx, *call.args.number("sinkId"), roots, call.caller));
  };
  return command;
}

Answer receiver_sink_finish_body(ReceiverCall call) {
  auto rx = receiver_of(call);
  if (!rx) return reject("unavailable");
  auto outcome = receiver::receiver_transfer_finished(*rx, *call.args.number("sinkId"), *call.args.number("file"),
                                                      call.caller);
  if (!outcome) return reject(outcome.error());
  // Turning the outcome into JSON may throw; the exception is caught here and becomes a rejection.
  try {
    return Json(receiver::saved_outcome_to_json(*outcome));
  } catch (const std::exception& e) {
    return reject(fmt::format("saved serialize: {}", e.what()));
  }
}

Answer receiver_sink_abort_file_body(ReceiverCall call) {
  auto rx = receiver_of(call);
  if (!rx) return reject("unavailable");
  return null_or_reject(receiver::receiver_sink_abort_file_run(*rx, *call.args.number("sinkId"),
                                                               *call.args.number("file"), call.caller));
}

Answer receiver_sink_abort_body(ReceiverCall call) {
  auto rx = receiver_of(call);
  if (!rx) return reject("unavailable");
  return null_or_reject(receiver::receiver_sink_abort_run(*rx, *call.args.number("sinkId"), call.caller));
}

}  // namespace pellacrest::app
