// The receiver window's one command body: every UiCall passes the shape check and the secrets
// lock gate here, then runs either as one of the forwarded operations (receiver_ui_action, on
// the blocking pool) or as one of the bridge's own. With it: stopping on-site mode, the printer
// list with its 6-second limit and the on-site session notice.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/onsite/api/link_session.hpp"
#include "receiver/bridge/desktop_ops.hpp"
#include "receiver/receiver_state.hpp"
#include "core/runtime.hpp"

namespace pellacrest::receiver {

inline constexpr std::chrono::milliseconds kPrinterListLimit{6000};

// The answer object of one call; never fails (every problem is a failure answer). Runs on the
// receiver's runtime.
core::Task<Json> receiver_ui_bridge(ReceiverHandle rx, Json call,
                                    std::shared_ptr<const ReceiverDesktop> desktop = receiver_desktop_default());

// Quiesces (sinks aborted, keep-awake off, server signalled, business pairing stopped), then
// stops a server started meanwhile and waits for it. Safe when on-site mode is off; the
// configuration is left as it is.
core::Task<void> onsite_stop(ReceiverHandle rx);

// The printer list, or none when it did not arrive within `limit` (or its task failed). A list
// that blocks on is left to finish on the blocking pool.
core::Task<std::optional<std::vector<PrinterInfo>>> printer_list_with_timeout(
    ReceiverHandle rx, std::shared_ptr<const ReceiverDesktop> desktop = receiver_desktop_default(),
    std::chrono::milliseconds limit = kPrinterListLimit);

// Given to the on-site server by on-site start: tells the window of a session as the UI event
// "onsite.session" {"sessionId", "room"}; does nothing when the shell slot is poisoned. Holds
// the shell slot weakly, so a server kept in the state does not keep the state alive.
class OnsiteSessionNotice {
 public:
  explicit OnsiteSessionNotice(const ReceiverHandle& rx);
  void operator()(const LinkSession& session) const;

 private:
  std::weak_ptr<core::PoisonMutex<std::shared_ptr<ReceiverShell>>> shell_slot_;
};

OnsiteSessionNotice onsite_session_notice(const ReceiverHandle& rx);

}  // namespace pellacrest::receiver
