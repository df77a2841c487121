/*
 * Awaits each update check before sleeping, so the first runs without delay.
 */
#include "receiver/pairing/updater/update_loop.hpp"

#include "receiver/pairing/http/service_http.hpp"
#include "receiver/update/update_check.hpp"

namespace pellacrest::receiver {

core::Task<void> update_check_loop(ReceiverHandle rx) {
  // Fetched once; each pass sleeps through this same set.
  const auto clients = receiver_http_clients_get(*rx);
  while (true) {
    (void)co_await receiver_update_check(rx, true, update_http_client());
    co_await clients->sleeper(kUpdateLoopSleepMs);
  }
}

}  // namespace pellacrest::receiver
