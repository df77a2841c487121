/*
 * Turns a confirmed request into a reset that survives a restart: it checks the word and the data
 * folder, writes the marker on the blocking pool, then sets the pending flag and stops the tasks.
 * Each refusal returns before the flag is touched.
 */
#include "hub/email/local_reset.hpp"

#include <cstring>
#include <string>

#include "hub/runtime/hub_tasks.hpp"
#include "core/atomic_file.hpp"
#include "core/bytes.hpp"

namespace pellacrest::hub {

namespace {

// The system's text follows the code after ": "; an os_error of 0 adds nothing.
std::string write_error_text(const core::AtomicWriteError& error) {
  std::string text = error.code;
  if (error.os_error != 0) text.append(": ").append(std::strerror(error.os_error));
  return text;
}

}  // namespace

core::Task<CommandResult> reset_local_data(HubStateHandle state, nlohmann::ordered_json args) {
  // The order of the tests matters: get_ref throws on a value of another type, so is_string has to
  // come before it.
  const auto confirm = args.is_object() ? args.find("confirm") : args.end();
  if (!args.is_object() || confirm == args.end() || !confirm->is_string() ||
      confirm->get_ref<const std::string&>() != kResetConfirmWord) {
    co_return std::unexpected(
        core::app_error_new("confirmation_required", "send confirm with the fixed word after the user confirmed"));
  }
  if (!state->data_dir) co_return std::unexpected(core::app_error_new("data_dir_unavailable", "this hub has no data folder"));

  const std::filesystem::path marker = *state->data_dir / kResetMarkerName;
  // Captures the path by reference, which holds because the coroutine frame keeps it alive until
  // the awaited write is done.
  auto write = [&marker]() {
    static constexpr std::string_view content = "reset\n";
    return core::write_file_atomic(marker, core::as_bytes(content));
  };
  auto written = co_await state->runtime->run_blocking(write);
  if (!written) {
    co_return std::unexpected(
        core::app_error_new("storage_error", "the reset cannot be recorded: " + write_error_text(written.error())));
  }
  // The release order makes what was written before it visible to a thread that reads the flag
  // with acquire.
  state->reset_pending.store(true, std::memory_order_release);
  runtime_abort_all_tasks(*state);
  co_return nlohmann::ordered_json{{"ok", true}, {"restartRequired", true}};
}

}  // namespace pellacrest::hub
