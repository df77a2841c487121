/*
 * Carries out the engine's commands once the caller's label has been checked: sink calls go to the
 * sink registry, leg calls to the hub of the running on-site server. Leg events come back through
 * a slot shared by the opener and the hub's callback, which keeps them in order. A saved file goes
 * on to the received log, the log, the notification batch, the print queue and the shell. The
 * notification thread is started on demand, and the notifier_started flag decides who runs it.
 * Stopping on-site mode and quitting have their own functions at the end.
 */
#include "receiver/runners.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "receiver/engine.hpp"
#include "receiver/shell/i18n/i18n.hpp"
#include "receiver/snapshot.hpp"
#include "receiver/store/received_log.hpp"
#include "core/clock.hpp"

namespace pellacrest::receiver {

namespace {

// Upper bound on one wait of the notification thread; a stop request ends the wait early.
constexpr auto kNotifyTick = std::chrono::milliseconds(500);

// Answers a copy, so the receiver lock is already released when the sink does its file work.
std::expected<std::string, std::string> save_folder_of(ReceiverState& rx) {
  auto inner = rx.inner.lock();
  if (!inner) return std::unexpected(std::string("lock poisoned"));
  return (*inner)->store.config.save_folder;
}

// Holds the same slot as onsite_leg_open_run, so events that come before the leg has its number
// wait there. Once the receiver is gone, events are dropped.
class LegForwarder final : public LegCallback {
 public:
  LegForwarder(std::shared_ptr<LegSlot> slot, std::shared_ptr<ReceiverState> rx)
      : slot_(std::move(slot)), rx_(std::move(rx)) {}
  void on_leg_event(const LegEvent& event) override {
    if (auto rx = rx_.lock()) receiver_on_leg_event(*slot_, rx->shell_slot, event);
  }

 private:
  std::shared_ptr<LegSlot> slot_;
  // Weak: the hub core lives inside the receiver state and keeps this callback.
  std::weak_ptr<ReceiverState> rx_;
};

}  // namespace

std::expected<void, std::string> receiver_engine_owner_check(std::string_view caller) {
  if (caller != kEngineLabel) return std::unexpected(std::string("not_owner"));
  return {};
}

// The save folder is read anew at each open, so a changed setting reaches the next sink opened.
std::expected<std::uint64_t, std::string> receiver_sink_open_run(ReceiverState& rx, const SinkOpenRequest& request,
                                                                 std::string_view caller) {
  if (auto ok = receiver_engine_owner_check(caller); !ok) return std::unexpected(ok.error());
  auto folder = save_folder_of(rx);
  if (!folder) return std::unexpected(folder.error());
  return sink_open(*rx.sinks, *folder, request, caller);
}

SinkResult receiver_sink_write_run(ReceiverState& rx, std::uint64_t sink_id, std::uint64_t file, std::uint64_t offset,
                                   core::ByteView bytes, std::string_view caller) {
  if (auto ok = receiver_engine_owner_check(caller); !ok) return ok;
  return sink_write(*rx.sinks, sink_id, file, offset, bytes, caller);
}

SinkResult receiver_sink_abort_run(ReceiverState& rx, std::uint64_t sink_id, std::string_view caller) {
  if (auto ok = receiver_engine_owner_check(caller); !ok) return ok;
  return sink_abort(*rx.sinks, sink_id, caller);
}

SinkResult receiver_sink_abort_file_run(ReceiverState& rx, std::uint64_t sink_id, std::uint64_t file,
                                        std::string_view caller) {
  if (auto ok = receiver_engine_owner_check(caller); !ok) return ok;
  return sink_abort_file(*rx.sinks, sink_id, file, caller);
}

SinkResult receiver_sink_attach_roots_run(ReceiverState& rx, std::uint64_t sink_id,
                                          const std::vector<TransferRoot>& roots, std::string_view caller) {
  if (auto ok = receiver_engine_owner_check(caller); !ok) return ok;
  return sink_attach_roots(*rx.sinks, sink_id, roots, caller);
}

// The caller gets the sink's outcome even if a later step is skipped: a poisoned lock or a missing
// print queue costs only its own step, since the file has already been finished.
std::expected<SavedOutcome, std::string> receiver_transfer_finished(ReceiverState& rx, std::uint64_t sink_id,
                                                                    std::uint64_t file, std::string_view caller) {
  if (auto ok = receiver_engine_owner_check(caller); !ok) return std::unexpected(ok.error());
  auto outcome = sink_finish(*rx.sinks, sink_id, file, caller);
  // A failed or cancelled finish leaves before any log line, note or print job is made.
  if (!outcome || outcome->cancelled) return outcome;
  const bool blocked = outcome->blocked.value_or(false);

  // The receiver lock lasts only for this statement. It must be free again before the log and the
  // notification batch are used below, as the lock order demands.
  if (auto inner = rx.inner.lock())
    (void)received_log_append((*inner)->store.config.save_folder, outcome->record, core::now_unix_ms());

  Json detail = {{"bytes", outcome->size}};
  if (blocked) detail["blocked"] = true;
  receiver_log_event(rx, "info", "file.saved", detail);

  // Files without a transfer id share one key in the batch.
  const std::string key = outcome->xfer.empty() ? std::string("file:unknown") : outcome->xfer;
  if (auto batch = rx.notify_batch.lock())
    receiver_notify_note(**batch, key, outcome->name, outcome->path, core::now_unix_ms());
  // Only the caller that turns the flag from false to true starts a thread. If it was already
  // true, the running thread finds the note just added.
  if (!rx.notifier_started.exchange(true)) {
    try {
      // The last thread has let go of the flag and is leaving: the assignment joins it.
      rx.notifier = std::jthread([&rx](std::stop_token stop) { receiver_notify_thread(std::move(stop), rx); });
    } catch (const std::system_error&) {
      // The note stays in the batch, and the next finished file tries to start the thread again.
      rx.notifier_started.store(false);
    }
  }

  if (!blocked && outcome->risk.level != "danger") {
    PrintRequest request;
    request.path = outcome->path;
    request.name = outcome->name;
    if (!outcome->sidecarPath.empty()) request.sidecar = outcome->sidecarPath;
    request.blocked = blocked;
    if (auto queue = receiver_print_queue(rx)) queue->print_job_prepare(request);
  }

  receiver_shell(rx)->emit_ui_event("file.saved", outcome->record);
  receiver_push_state(rx);
  return outcome;
}

// ---- legs ----

std::expected<std::shared_ptr<HubCore>, std::string> onsite_engine_hub(ReceiverState& rx, std::string_view caller) {
  // The hub is handed out as a shared pointer, so it outlives the receiver lock and the leg calls
  // run without that lock. No server and a server without a hub both answer "onsite_off".
  if (auto ok = receiver_engine_owner_check(caller); !ok) return std::unexpected(ok.error());
  auto inner = rx.inner.lock();
  if (!inner) return std::unexpected(std::string("lock poisoned"));
  if (!(*inner)->onsite_server) return std::unexpected(std::string("onsite_off"));
  auto hub = (*inner)->onsite_server->hub_core();
  if (!hub) return std::unexpected(std::string("onsite_off"));
  return hub;
}

std::expected<std::uint64_t, std::string> onsite_leg_open_run(ReceiverState& rx, std::string_view caller) {
  auto hub = onsite_engine_hub(rx, caller);
  if (!hub) return std::unexpected(hub.error());
  // Made before leg_open because the hub may report events before the leg's number is known here.
  auto slot = std::make_shared<LegSlot>();
  auto opened = (*hub)->leg_open(std::make_shared<LegForwarder>(slot, rx.shared_from_this()));
  if (!opened) return std::unexpected(opened.error());
  const std::uint64_t leg = *opened;
  // The queue drains under the slot lock, so an event arriving meanwhile cannot overtake it.
  if (auto s = slot->lock()) {
    (*s)->ready = true;
    (*s)->leg = leg;
    // For example, if A and B came early and the leg is 7, both are pushed now with leg 7; an
    // event C arriving meanwhile blocks on the slot lock and follows B.
    std::vector<LegEvent> waiting;
    waiting.swap((*s)->waiting);
    auto shell = receiver_shell(rx);
    for (const auto& event : waiting) shell->push_to_engine(leg_event_message(leg, event));
  }
  return leg;
}

std::expected<bool, std::string> onsite_leg_send_run(ReceiverState& rx, std::uint64_t leg, std::string text,
                                                     std::string_view caller) {
  auto hub = onsite_engine_hub(rx, caller);
  if (!hub) return std::unexpected(hub.error());
  return (*hub)->leg_send_text(leg, std::move(text));
}

std::expected<bool, std::string> onsite_leg_send_binary_run(ReceiverState& rx, std::uint64_t leg,
                                                            std::string_view caller) {
  auto hub = onsite_engine_hub(rx, caller);
  if (!hub) return std::unexpected(hub.error());
  return (*hub)->leg_send_binary(leg);
}

std::expected<void, std::string> onsite_leg_close_run(ReceiverState& rx, std::uint64_t leg, std::string_view caller) {
  auto hub = onsite_engine_hub(rx, caller);
  if (!hub) return std::unexpected(hub.error());
  return (*hub)->leg_close(leg);
}

Json leg_event_message(std::uint64_t leg, const LegEvent& event) {
  // A frame "hi" on leg 3 becomes type legFrame, leg 3, text "hi"; any other kind is sent as a
  // legClose.
  if (event.kind == LegEvent::Kind::frame) return Json{{"type", "legFrame"}, {"leg", leg}, {"text", event.text}};
  return Json{{"type", "legClose"}, {"leg", leg}, {"code", event.code}, {"reason", event.reason}};
}

void receiver_on_leg_event(LegSlot& slot, ShellSlot& shell_slot, const LegEvent& event) {
  auto s = slot.lock();
  if (!s) return;
  if (!(*s)->ready) {
    (*s)->waiting.push_back(event);
    return;
  }
  // Pushed under the slot lock, in the order the hub sent them.
  std::shared_ptr<ReceiverShell> shell;
  // The shell pointer is copied and its slot released before the push. With no shell set, the
  // event is dropped.
  if (auto held = shell_slot.lock()) shell = **held;
  if (shell) shell->push_to_engine(leg_event_message((*s)->leg, event));
}

// ---- notifications ----

void receiver_notify_files(ReceiverState& rx, const NotifyEntry& entry) {
  const std::string language = receiver_ui_language(rx);
  std::string title, body;
  // One file shows its name alone; three files show the plural text with count 3 and the first
  // name.
  if (entry.count == 1) {
    title = i18n_text(language, "notify.file.title");
    body = entry.first;
  } else {
    title = i18n_text(language, "notify.files.title");
    body = i18n_format(language, "notify.files.body", {{"count", std::to_string(entry.count)}, {"first", entry.first}});
  }
  receiver_shell(rx)->notify(std::move(title), std::move(body));
}

void receiver_notify_thread(std::stop_token stop, ReceiverState& rx) {
  pthread_setname_np(pthread_self(), kNotifyThreadName);
  auto pending = [&] {
    auto batch = rx.notify_batch.lock();
    return batch && receiver_notify_pending(**batch);
  };
  // Guards no data; the condition variable needs a lock to wait on, and nothing ever notifies it.
  std::mutex mutex;
  std::condition_variable_any tick;
  std::unique_lock lock(mutex);
  for (;;) {
    // The predicate is constantly false, so the wait lasts the full tick unless a stop is
    // requested.
    tick.wait_for(lock, stop, kNotifyTick, [] { return false; });
    // Notes still waiting at a stop are not sent.
    if (stop.stop_requested()) return;
    std::vector<NotifyEntry> due;
    // The batch lock is released before the notes are shown, so a finishing file can add its note
    // meanwhile.
    if (auto batch = rx.notify_batch.lock()) due = receiver_notify_due(**batch, core::now_unix_ms());
    for (const auto& entry : due) receiver_notify_files(rx, entry);
    if (pending()) continue;
    // Cleared before the second check. In the other order, a note added between the two would find
    // the flag set, start no thread and stay unsent until another file finished.
    rx.notifier_started.exchange(false);
    // A note may have arrived after the check and found the flag still set.
    if (!pending()) return;
    // If a finishing file has set the flag first, its new thread takes over and this one must
    // leave, because that file's assignment waits to join it.
    if (rx.notifier_started.exchange(true)) return;
  }
}

void receiver_threads_end(ReceiverState& rx) {
  // The queue pointer is copied out of its slot first, so the slot is not locked while the worker
  // stops.
  if (auto queue = receiver_print_queue(rx)) queue->stop();
  rx.notifier.request_stop();
  // Not joinable when no file ever started the thread, or after an earlier join.
  if (rx.notifier.joinable()) rx.notifier.join();
}

// Answers null when no server was running or the receiver lock is poisoned; sinks are aborted and
// keep-awake is switched off in either case.
std::shared_ptr<OnsiteServer> receiver_onsite_quiesce(ReceiverState& rx) {
  sink_abort_all(*rx.sinks);
  std::shared_ptr<OnsiteServer> server;
  std::shared_ptr<std::atomic<bool>> cancel;
  if (auto inner = rx.inner.lock()) {
    // Cleared and switched off under the lock, like the session events, so the order holds.
    (*inner)->open_sessions.clear();
    receiver_shell(rx)->set_keep_awake(false);
    // Moves even when no server is stored, so a start still in flight can tell that a stop came in
    // between.
    ++(*inner)->onsite_epoch;
    // The move leaves the field null, so later leg commands answer "onsite_off". Shutdown and
    // cancel follow after the lock is released.
    server = std::move((*inner)->onsite_server);
    cancel = std::move((*inner)->pairing_cancel);
  } else {
    receiver_shell(rx)->set_keep_awake(false);
  }
  if (server) server->shutdown();
  if (cancel) cancel->store(true);
  return server;
}

}  // namespace pellacrest::receiver
