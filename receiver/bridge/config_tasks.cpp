/*
 * Saves single settings by copying the stored configuration, changing the copy and handing it to
 * receiver_config_write while the receiver lock is held. Each function then pushes the state after
 * the lock is released, so the windows hear of failed writes too. The print save first merges its
 * change into the stored print settings and writes only if the merge succeeds.
 */
#include "receiver/bridge/config_tasks.hpp"

#include <utility>

#include "receiver/snapshot.hpp"

namespace pellacrest::receiver {

namespace {

constexpr std::string_view kLockPoisoned = "lock poisoned";

}  // namespace

std::expected<void, std::string> autostart_config_task(ReceiverState& rx, bool enabled) {
  std::expected<void, std::string> result;
  if (auto inner = rx.inner.lock()) {
    // The edit is made on a copy, so the change reaches the store only through the writer.
    DesktopConfig config = (*inner)->store.config;
    config.autostart = enabled;
    if (auto written = receiver_config_write((*inner)->store, std::move(config)); !written)
      result = std::unexpected(std::string(written.error()));
  } else {
    result = std::unexpected(std::string(kLockPoisoned));
  }
  // The guard's scope ended with the if statement, so the push runs without the lock.
  receiver_push_state(rx);
  return result;
}

std::expected<void, std::string> save_folder_config_task(ReceiverState& rx, const std::string& folder,
                                                         const std::filesystem::path& folder_path) {
  std::expected<void, std::string> result;
  if (auto inner = rx.inner.lock()) {
    DesktopConfig config = (*inner)->store.config;
    config.save_folder = folder;
    if (auto written = receiver_config_write((*inner)->store, std::move(config)); !written)
      result = std::unexpected(std::string(written.error()));
  } else {
    result = std::unexpected(std::string(kLockPoisoned));
  }
  // This comes after the write because the grant depends on its result, and before the push so
  // that access is in place when the new state goes out.
  if (result) receiver_shell(rx)->allow_folder(folder_path.string());
  receiver_push_state(rx);
  return result;
}

std::expected<void, ConfigTaskFailure> print_config_task(ReceiverState& rx, const PrintSettingsChange& change) {
  std::expected<void, ConfigTaskFailure> result;
  {
    auto inner = rx.inner.lock();
    if (!inner) return std::unexpected(ConfigTaskFailure{"internal", std::string(kLockPoisoned)});
    auto merged = print_settings_merge((*inner)->store.config.print, change);
    if (!merged) {
      // A refused merge has only a code, which therefore serves as the text too.
      result = std::unexpected(ConfigTaskFailure{merged.error(), merged.error()});
    } else {
      DesktopConfig config = (*inner)->store.config;
      config.print = std::move(*merged);
      if (auto written = receiver_config_write((*inner)->store, std::move(config)); !written)
        result = std::unexpected(ConfigTaskFailure{"failed", std::string(written.error())});
    }
  }
  receiver_push_state(rx);
  return result;
}

}  // namespace pellacrest::receiver
