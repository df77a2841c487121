/*
 * Takes a call from the window, checks its shape, asks the gate whether the present key state
 * allows it, and dispatches it. Forwarded operations run whole on the blocking pool through
 * receiver_ui_action; the others are coroutines here, which send their blocking steps to that pool
 * and await the rest. Jobs capture handles and copies, so they do not depend on the caller's
 * references. The printer list and the on-site server have their own waiting rules, as they can
 * outlast the call that started them.
 */
#include "receiver/bridge/ui_bridge.hpp"

#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "receiver/answers.hpp"
#include "receiver/pairing/business/business_pairing.hpp"
#include "receiver/pairing/http/service_http.hpp"
#include "receiver/bridge/config_tasks.hpp"
#include "receiver/bridge/ui_action.hpp"
#include "receiver/engine.hpp"
#include "receiver/onsite/server/onsite_start.hpp"
#include "receiver/pairing/unpair/unpair.hpp"
#include "receiver/runners.hpp"
#include "receiver/shell/i18n/i18n.hpp"
#include "receiver/snapshot.hpp"
#include "receiver/system/system_ops.hpp"
#include "receiver/types/json_checks.hpp"
#include "receiver/types/messages.hpp"
#include "receiver/update/update_check.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Runs fn on the blocking pool; none when it threw (or the runtime is gone).
template <class F>
core::Task<std::optional<std::invoke_result_t<F&>>> blocking(ReceiverState& rx, F fn) {
  using R = std::invoke_result_t<F&>;
  // Stays empty on an exception, which callers turn into an error answer. When fn itself returns
  // an optional or expected there are two layers to test: the outer says that the job ran, the
  // inner how it went.
  std::optional<R> out;
  try {
    // Without a runtime the job runs right here on the calling thread.
    if (rx.runtime == nullptr) {
      out.emplace(fn());
    } else {
      out.emplace(co_await rx.runtime->run_blocking(std::move(fn)));
    }
  } catch (...) {
    out.reset();
  }
  co_return out;
}

// Unlike a plain flag, this keeps "not given" apart from false, so set_print can leave a setting
// alone that the call does not mention.
std::optional<bool> bool_member(const Json& call, std::string_view key) {
  const Json* v = checks::member(call, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string text_member(const Json& call, std::string_view key) {
  const Json* v = checks::member(call, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Decides by the store's lock reason. Without one everything passes; "unlock" and "set" allow the
// operations for a passphrase lock; other reasons allow only those meant for a lost keystore.
bool gate_passes(ReceiverState& rx, std::string_view op) {
  std::optional<std::string> mode;
  {
    auto inner = rx.inner.lock();
    // A poisoned lock may hide locked secrets: only the recovery operations pass.
    if (!inner) return ui_op_allowed_while_keystore_lost(op);
    if (auto name = receiver_secrets_lock_reason((*inner)->store)) mode = std::string(*name);
  }
  if (!mode) return true;
  if (*mode == "unlock" || *mode == "set") return ui_op_allowed_while_locked(op, *mode);
  return ui_op_allowed_while_keystore_lost(op);
}

// Each name here needs its branch in receiver_ui_action; one without it would be forwarded and
// come back as "bad_request".
constexpr std::string_view kForwarded[] = {
    "getState",     "setPaused",     "setLanguage", "openFolder",  "openReceived",     "copyDiagnostics",
    "dismissUpdate", "openAdminPage", "pairBusiness", "cancelPairing", "pairLink",      "hostPhone",
    "answerCompare", "joinRoom",     "leaveRoom",   "setOnsiteAddress", "confirmLink", "keysRetry",
    "keysStartOver"};

bool is_forwarded(std::string_view op) {
  for (auto name : kForwarded)
    if (name == op) return true;
  return false;
}

core::Task<Json> set_autostart(ReceiverHandle rx, const ReceiverDesktop& desktop, bool enabled) {
  // The shared pointer is copied so that the job owns what it uses and not a reference to desktop.
  auto autostart = desktop.autostart;
  auto set_job = [autostart, enabled]() -> std::expected<void, std::string> {
    if (!autostart) return std::unexpected(std::string("no autostart"));
    return receiver_set_autostart(*autostart, enabled);
  };
  auto set = co_await blocking(*rx, std::move(set_job));
  if (!set || !*set) co_return receiver_error_answer("autostart_failed");
  // The system entry is changed first and the setting is saved only after that worked, so a
  // refused change leaves the configuration as it was. The two steps have separate error codes.
  auto save_job = [rx, enabled] { return autostart_config_task(*rx, enabled); };
  auto saved = co_await blocking(*rx, std::move(save_job));
  if (!saved || !*saved) co_return receiver_error_answer("failed");
  co_return receiver_ok();
}

core::Task<Json> choose_folder(ReceiverHandle rx, const ReceiverDesktop& desktop) {
  std::filesystem::path start = ".";
  // The current folder is where the picker opens; "." and "en" remain if the lock cannot be taken.
  if (auto inner = rx->inner.lock()) start = (*inner)->store.config.save_folder;
  std::string locale = "en";
  if (auto inner = rx->inner.lock()) locale = i18n_pick_table((*inner)->store.config.language, (*inner)->system_languages);
  const std::string title = i18n_text(locale, "folder.choose");

  auto picker = desktop.folder_picker;
  auto pick_job = [picker, start, title]() -> std::optional<std::filesystem::path> {
    if (!picker) return std::nullopt;
    return receiver_pick_folder(*picker, start, title);
  };
  auto picked = co_await blocking(*rx, std::move(pick_job));
  // No picker, a dismissed dialog and a job that threw all end here as a cancelled choice, which
  // is not an error.
  if (!picked || !*picked) co_return Json{{"ok", true}, {"canceled", true}};

  const std::filesystem::path folder = **picked;
  auto save_job = [rx, folder] { return save_folder_config_task(*rx, folder.string(), folder); };
  auto saved = co_await blocking(*rx, std::move(save_job));
  if (!saved || !*saved) co_return receiver_error_answer("save_failed");
  co_return Json{{"ok", true}, {"folder", folder.string()}};
}

core::Task<Json> set_print(ReceiverHandle rx, std::shared_ptr<const ReceiverDesktop> desktop, const Json& call) {
  PrintSettingsChange change;
  change.enabled = bool_member(call, "enabled");
  change.silent = bool_member(call, "silent");
  // The printer has three cases: an absent key leaves the setting alone, a value that is not a
  // string, such as null, clears it, and a string selects a printer that must be in the current
  // list.
  if (const Json* printer = checks::member(call, "printer"); printer != nullptr) {
    if (!printer->is_string()) {
      change.printer.emplace(std::nullopt);
    } else {
      const std::string name = printer->get<std::string>();
      const std::size_t chars = core::scalar_count(name);
      // Counts Unicode scalar values, not bytes: 256 accented letters are accepted although they
      // take 512 bytes in UTF-8, and 257 are refused.
      if (name.empty() || chars > 256) co_return receiver_error_answer("bad_request");
      auto list = co_await printer_list_with_timeout(rx, desktop);
      bool known = false;
      // If the list could not be had in time, known stays false and the choice is refused as
      // "unknown_printer".
      if (list)
        for (const auto& p : *list) known = known || p.name == name;
      if (!known) co_return receiver_error_answer("unknown_printer");
      change.printer.emplace(name);
    }
  }
  auto save_job = [rx, change] { return print_config_task(*rx, change); };
  auto saved = co_await blocking(*rx, std::move(save_job));
  if (!saved) co_return receiver_error_answer("internal");
  // The task's own code goes to the window; "internal" above means that the job did not run to its
  // end.
  if (!*saved) co_return receiver_error_answer(saved->error().code);
  co_return receiver_ok();
}

Json print_test(ReceiverState& rx, const Json& call) {
  PrintJob job;
  job.name = "test";
  job.kind = PrintKind::ticket;
  // A string is printed as given, even an empty one; otherwise a test ticket carrying the device
  // name is made.
  if (const Json* text = checks::member(call, "text"); text != nullptr && text->is_string()) {
    job.text = text->get<std::string>();
  } else {
    std::string device;
    if (auto inner = rx.inner.lock()) device = (*inner)->store.config.device_name;
    job.text = print_test_ticket_text(device);
  }
  // The queue tells the window of its outcome itself, a full queue included.
  if (auto queue = receiver_print_queue(rx)) (void)queue->print_queue_submit(std::move(job));
  return receiver_ok();
}

// Releases the pairing at the server, then removes it locally. What the release needs is copied
// out first, because the lock must not be held across the wait and the local step comes
// afterwards.
core::Task<Json> unpair(ReceiverHandle rx) {
  auto clients = receiver_http_clients_get(*rx);
  std::vector<HostAction> host_actions;
  std::string api_base;
  std::optional<std::string> mode;
  std::optional<std::string> receiver_id;
  std::optional<SecretText> token;
  {
    auto inner = rx->inner.lock();
    if (!inner) co_return receiver_error_answer("internal");
    ReceiverInner& in = **inner;
    // A running pairing is stopped first, so that it does not go on while its predecessor is being
    // removed.
    if (auto cancel = std::move(in.pairing_cancel)) cancel->store(true);
    host_actions = host_pairing_cancel(in);
    api_base = in.endpoints.api;
    if (in.store.config.paired) {
      mode = in.store.config.paired->mode;
      receiver_id = in.store.config.paired->receiver_id;
    }
    if (in.store.secrets) token = in.store.secrets->device_token;
  }
  (void)receiver_push_to_engine(*rx, std::move(host_actions));

  // The outcome never stops the local unpair.
  std::optional<bool> released;
  try {
    released = co_await business_server_release(std::move(clients), std::move(api_base), std::move(mode),
                                                 std::move(receiver_id), std::move(token));
  } catch (const std::exception&) {
    released = false;
  }

  auto unpaired = receiver_unpair_local(*rx);
  // The engine is reloaded only after a successful local unpair, while the state is pushed in both
  // cases.
  if (unpaired) receiver_shell(*rx)->reload_engine();
  receiver_push_state(*rx);
  if (!unpaired) co_return receiver_error_answer("unpair_failed");
  // The window sees three outcomes: true, false (also after an exception), or null when the
  // release gave no result.
  co_return Json{{"ok", true}, {"serverReleased", released ? Json(*released) : Json(nullptr)}};
}

core::Task<Json> set_onsite(ReceiverHandle rx, bool enabled) {
  if (enabled) {
    auto started = co_await onsite_start(rx);
    if (started) co_return Json{{"ok", true}, {"url", *started}};
    // The text is stored in the state and also put in the answer, so both show the same message.
    const std::string message = onsite_status_text(*rx, started.error());
    if (auto inner = rx->inner.lock()) {
      (*inner)->onsite.error = message;
      (*inner)->onsite.running = false;
    }
    receiver_push_state(*rx);
    co_return Json{{"error", {{"code", started.error()}, {"message", message}}}};
  }

  // Off waits for a start in flight, so that start cannot store its server after.
  auto off = [rx]() -> core::Task<void> {
    std::shared_ptr<OnsiteServer> server;
    if (auto inner = rx->inner.lock()) {
      OnsiteState& onsite = (*inner)->onsite;
      onsite.running = false;
      onsite.url.reset();
      onsite.qrDataUrl.reset();
      onsite.qrUrl.reset();
      onsite.error.reset();
      // Moving the epoch marks whatever was begun under the old number as out of date.
      ++(*inner)->onsite_epoch;
      // Taken out under the lock and stopped after it is released, so rx.inner is not held during
      // the wait. The pointer may be null if no server ran.
      server = std::move((*inner)->onsite_server);
    }
    co_await onsite_server_stop_async(std::move(server));
  };
  co_await onsite_with_start_lock(rx, std::move(off));
  receiver_shell(*rx)->push_to_engine(Json{{"type", "onsite"}, {"leg", false}});
  // The setting is saved only after the server has stopped. A failed write is ignored, and the
  // running state still shows on-site mode as off.
  if (auto inner = rx->inner.lock()) {
    DesktopConfig config = (*inner)->store.config;
    config.onsite.enabled = false;
    (void)receiver_config_write((*inner)->store, std::move(config));
    (*inner)->onsite.enabled = false;
  }
  receiver_push_state(*rx);
  co_return receiver_ok();
}

using PrinterResult = std::optional<std::vector<PrinterInfo>>;
// The list lands here; the channel only says that it has.
struct PrinterListing {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Room for one signal lets list_into send before the waiting side has begun to receive, without
  // losing it.
  explicit PrinterListing(const asio::any_io_executor& executor) : done(executor, 1) {}
  std::mutex mutex;
  PrinterResult result;  // guarded by mutex
  Signal done;
};

// Needs a non-null runtime, which printer_list_with_timeout checks. It shares ownership of
// listing, so it can still deliver after the waiting side has given up.
core::Task<void> list_into(core::Runtime* runtime, std::function<std::vector<PrinterInfo>()> list,
                           std::shared_ptr<PrinterListing> listing) {
  PrinterResult result;
  try {
    result = co_await runtime->run_blocking(std::move(list));
  } catch (...) {
    result.reset();
  }
  {
    // The result is stored before the signal is sent, so whoever receives the signal finds it in
    // place. An exception is stored as an empty result and signalled too, which spares the waiter
    // the full time limit.
    std::lock_guard lock(listing->mutex);
    listing->result = std::move(result);
  }
  listing->done.try_send(boost::system::error_code{});
}

core::Task<Json> dispatch(ReceiverHandle rx, const Json& call, std::shared_ptr<const ReceiverDesktop> desktop,
                          const std::string& op) {
  if (is_forwarded(op)) {
    // Everything is captured by value, as the job runs on another thread.
    auto job = [rx, op, call, desktop] { return receiver_ui_action(*rx, op, call, *desktop); };
    auto answer = co_await blocking(*rx, std::move(job));
    co_return answer ? std::move(*answer) : receiver_error_answer("internal");
  }
  // A missing or non-boolean "enabled" switches off.
  if (op == "setAutostart") co_return co_await set_autostart(rx, *desktop, bool_member(call, "enabled").value_or(false));
  if (op == "chooseFolder") co_return co_await choose_folder(rx, *desktop);
  if (op == "printers") {
    auto list = co_await printer_list_with_timeout(rx, desktop);
    if (!list) co_return receiver_error_answer("unavailable");
    co_return Json{{"ok", true}, {"printers", printer_list_to_json(*list)}};
  }
  if (op == "setPrint") co_return co_await set_print(rx, desktop, call);
  if (op == "printTest") co_return print_test(*rx, call);
  if (op == "checkUpdate") {
    UpdateState state = co_await receiver_update_check(rx, false, update_http_client());
    co_return Json{{"ok", true}, {"update", update_state_serialize(state)}};
  }
  if (op == "unpair") co_return co_await unpair(rx);
  if (op == "setOnsite") co_return co_await set_onsite(rx, bool_member(call, "enabled").value_or(false));
  if (op == "secretsSetPassphrase") {
    // Both texts are read before the job starts; a missing one becomes empty and is left for the
    // passphrase checks to judge.
    auto job = [rx, pass = text_member(call, "passphrase"), confirm = text_member(call, "confirm")] {
      return receiver_set_passphrase(*rx, pass, confirm);
    };
    auto answer = co_await blocking(*rx, std::move(job));
    co_return answer ? std::move(*answer) : receiver_error_answer("internal");
  }
  if (op == "secretsUnlock") {
    auto job = [rx, pass = text_member(call, "passphrase")] { return receiver_secrets_unlock(*rx, pass); };
    auto answer = co_await blocking(*rx, std::move(job));
    co_return answer ? std::move(*answer) : receiver_error_answer("internal");
  }
  if (op == "openHub") {
    receiver_shell(*rx)->open_hub();
    co_return receiver_ok();
  }
  if (op == "quit") {
    // The server is stopped before the shell is asked to quit, so the process does not end under
    // it.
    co_await onsite_stop(rx);
    receiver_shell(*rx)->quit_app();
    co_return receiver_ok();
  }
  co_return receiver_error_answer("bad_request");
}

}  // namespace

core::Task<Json> receiver_ui_bridge(ReceiverHandle rx, Json call, std::shared_ptr<const ReceiverDesktop> desktop) {
  // Shape first, then the gate, then dispatch: a malformed call answers "bad_request" even while
  // the keys are locked, and a refused operation does not reach a handler.
  if (!parse_ui_action(call)) co_return receiver_error_answer("bad_request");
  const Json* op_value = checks::member(call, "op");
  if (op_value == nullptr || !op_value->is_string()) co_return receiver_error_answer("bad_request");
  const std::string op = op_value->get<std::string>();
  if (!gate_passes(*rx, op)) co_return receiver_error_answer("locked");
  // Filled in here because dispatch and the jobs dereference desktop without a test.
  if (!desktop) desktop = receiver_desktop_default();
  co_return co_await dispatch(rx, call, std::move(desktop), op);
}

core::Task<void> onsite_stop(ReceiverHandle rx) {
  // A start in flight is not waited for: the epoch moved, so it stores nothing. The quiesce has
  // signalled the server already; ours are also waited for.
  auto server = receiver_onsite_quiesce(*rx);
  // Another kind of server gives a null cast and is not waited for.
  if (auto* ours = dynamic_cast<OnsiteServerHandle*>(server.get())) co_await ours->stop();
}

core::Task<std::optional<std::vector<PrinterInfo>>> printer_list_with_timeout(
    ReceiverHandle rx, std::shared_ptr<const ReceiverDesktop> desktop, std::chrono::milliseconds limit) {
  if (!desktop) desktop = receiver_desktop_default();
  // Copied, so the detached listing does not depend on desktop staying alive.
  auto list = desktop->list_printers;
  if (!list || rx->runtime == nullptr) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  auto listing = std::make_shared<PrinterListing>(executor);
  // Detached, so a scheduler that never answers holds up only its own blocking thread.
  rx->runtime->spawn_detached(list_into(rx->runtime, std::move(list), listing));
  // Whichever finishes first cancels the other wait. Index 0 is the signal, anything else the time
  // limit; the listing itself is not cancelled and may finish later unheard.
  auto raced = co_await (listing->done.async_receive(asio::use_awaitable) || core::sleep_for(limit));
  if (raced.index() != 0) co_return std::nullopt;
  // The mutex is needed although the signal has come, as the result was written on another thread
  // of execution.
  std::lock_guard lock(listing->mutex);
  co_return std::move(listing->result);
}

// The aliasing pointer shares ownership with the receiver but points at its shell slot, so the
// notice needs no access to the rest of it.
OnsiteSessionNotice::OnsiteSessionNotice(const ReceiverHandle& rx)
    : shell_slot_(std::shared_ptr<core::PoisonMutex<std::shared_ptr<ReceiverShell>>>(rx, &rx->shell_slot)) {}

void OnsiteSessionNotice::operator()(const LinkSession& session) const {
  // Empty once the receiver is gone; a session reported after that is ignored.
  auto slot = shell_slot_.lock();
  if (!slot) return;
  std::shared_ptr<ReceiverShell> shell;
  {
    auto guard = slot->lock();
    if (!guard) return;
    // An empty slot falls back to the no-op shell. The pointer is copied so that the event goes
    // out after the slot's lock is released, and a slow shell does not block others using the
    // slot.
    shell = **guard ? **guard : noop_shell();
  }
  shell->emit_ui_event("onsite.session", Json{{"sessionId", session.sessionId}, {"room", session.room}});
}

OnsiteSessionNotice onsite_session_notice(const ReceiverHandle& rx) { return OnsiteSessionNotice(rx); }

}  // namespace pellacrest::receiver
