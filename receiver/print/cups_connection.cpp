#include "receiver/print/cups_connection.hpp"

#include <cups/cups.h>

#include <algorithm>

namespace pellacrest::receiver {

namespace {

using Clock = std::chrono::steady_clock;

// How often a silent wait asks whether to go on: the longest a stop waits for the call to end.
constexpr double kWaitSliceS = 0.1;
// One connect attempt; attempts repeat until the limit, so a stop is seen between them.
constexpr std::chrono::milliseconds kConnectSlice{500};

}  // namespace

std::unique_ptr<CupsConnection> CupsConnection::open(Clock::time_point until, const std::atomic<bool>* stop) {
  std::unique_ptr<CupsConnection> connection(new CupsConnection(until, stop));
  while (connection->http_ == nullptr) {
    if (connection->gave_up()) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const int msec = static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), kConnectSlice).count());
    const auto attempt = Clock::now();
    connection->http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, msec, nullptr);
    // Refused at once: nobody listens, and trying again will not change that.
    if (connection->http_ == nullptr && Clock::now() - attempt < std::chrono::milliseconds(msec)) return nullptr;
  }
  httpSetTimeout(connection->http_, kWaitSliceS, &CupsConnection::keep_waiting, connection.get());
  return connection;
}

CupsConnection::~CupsConnection() {
  if (http_ != nullptr) httpClose(http_);
}

bool CupsConnection::gave_up() const {
  return (stop_ != nullptr && stop_->load()) || Clock::now() >= until_;
}

// libcups asks after each silent slice: 1 waits on, 0 fails the call with a time-out.
int CupsConnection::keep_waiting(http_t*, void* self) { return static_cast<CupsConnection*>(self)->gave_up() ? 0 : 1; }

}  // namespace pellacrest::receiver
