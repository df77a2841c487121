// The engine's sink and on-site leg commands after the command layer: each checks that the
// caller is the engine webview, finds the receiver's resources and hands the work on. Also the
// desktop notification of saved files with its flush thread, the leg callback, and the
// receiver's quiesce when on-site mode stops.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/receiver_state.hpp"

namespace pellacrest::receiver {

// "not_owner" unless the label is exactly "receiver-engine".
std::expected<void, std::string> receiver_engine_owner_check(std::string_view caller);

std::expected<std::uint64_t, std::string> receiver_sink_open_run(ReceiverState& rx, const SinkOpenRequest& request,
                                                                 std::string_view caller);
SinkResult receiver_sink_write_run(ReceiverState& rx, std::uint64_t sink_id, std::uint64_t file, std::uint64_t offset,
                                   core::ByteView bytes, std::string_view caller);
SinkResult receiver_sink_abort_run(ReceiverState& rx, std::uint64_t sink_id, std::string_view caller);
SinkResult receiver_sink_abort_file_run(ReceiverState& rx, std::uint64_t sink_id, std::uint64_t file,
                                        std::string_view caller);
SinkResult receiver_sink_attach_roots_run(ReceiverState& rx, std::uint64_t sink_id,
                                          const std::vector<TransferRoot>& roots, std::string_view caller);
// sink_finish, then for a file that was not cancelled: the received log, the log line, the
// notification batch, a print job (not for blocked or dangerous files), "file.saved" and the state.
std::expected<SavedOutcome, std::string> receiver_transfer_finished(ReceiverState& rx, std::uint64_t sink_id,
                                                                    std::uint64_t file, std::string_view caller);

// ---- on-site legs ----
std::expected<std::shared_ptr<HubCore>, std::string> onsite_engine_hub(ReceiverState& rx, std::string_view caller);
std::expected<std::uint64_t, std::string> onsite_leg_open_run(ReceiverState& rx, std::string_view caller);
std::expected<bool, std::string> onsite_leg_send_run(ReceiverState& rx, std::uint64_t leg, std::string text,
                                                     std::string_view caller);
std::expected<bool, std::string> onsite_leg_send_binary_run(ReceiverState& rx, std::uint64_t leg,
                                                            std::string_view caller);
std::expected<void, std::string> onsite_leg_close_run(ReceiverState& rx, std::uint64_t leg, std::string_view caller);

// One leg's events until the engine has been told the leg's number, and the number after.
struct LegSlotState {
  bool ready = false;
  std::uint64_t leg = 0;
  std::vector<LegEvent> waiting;
};
using LegSlot = core::PoisonMutex<LegSlotState>;
using ShellSlot = core::PoisonMutex<std::shared_ptr<ReceiverShell>>;

// The engine message of a leg event: legFrame {type, leg, text} or legClose {type, leg, code, reason}.
Json leg_event_message(std::uint64_t leg, const LegEvent& event);
// Queues the event while the leg is not ready; afterwards pushes it to the engine.
void receiver_on_leg_event(LegSlot& slot, ShellSlot& shell_slot, const LegEvent& event);

// ---- notifications ----
void receiver_notify_files(ReceiverState& rx, const NotifyEntry& entry);
// "pellacrest-noti": the thread that sends the due notes while some wait.
inline constexpr const char* kNotifyThreadName = "pellacrest-noti";
void receiver_notify_thread(std::stop_token stop, ReceiverState& rx);
// For the quit, once no task can save a file or queue a print any more: the print worker and
// the notify thread end and are joined.
void receiver_threads_end(ReceiverState& rx);

// Aborts every sink, switches keep-awake off, signals the on-site server to stop and cancels a
// running business pairing. Answers the server it took out, for the caller to wait for.
std::shared_ptr<OnsiteServer> receiver_onsite_quiesce(ReceiverState& rx);

}  // namespace pellacrest::receiver
