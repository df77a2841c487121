/*
 * Turns login autostart on or off by writing or deleting one desktop entry under the configuration
 * folder. The set call works out the path first, then either deletes the file or builds the text
 * and gives it to the atomic writer. The target program comes from the caller, and
 * current_executable can supply it from procfs.
 */
#include "platform/autostart/autostart.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/atomic_file.hpp"
#include "platform/xdg/desktop_entry.hpp"

namespace pellacrest::platform::autostart {

std::string autostart_entry_text(const std::filesystem::path& executable) {
  return xdg::desktop_entry_text({
      {"Type", "Application"},
      {"Version", "1.0"},
      {"Name", "Pellacrest Receiver"},
      {"Exec", xdg::desktop_exec_program(executable.string()) + " --hidden"},
      {"Terminal", "false"},
      {"X-GNOME-Autostart-enabled", "true"},
  });
}

XdgAutostart::XdgAutostart(std::optional<std::filesystem::path> config_home) : config_home_(std::move(config_home)) {}

std::optional<std::filesystem::path> XdgAutostart::entry_path() const {
  if (!config_home_) return std::nullopt;
  return *config_home_ / "autostart" / kAutostartFileName;
}

std::expected<void, std::string> XdgAutostart::set(bool on, const std::filesystem::path& executable) {
  const auto path = entry_path();
  // This check comes before the on/off split, so switching off without a configuration folder is
  // an error too.
  if (!path) return std::unexpected(std::string("autostart failed: the session names no configuration folder"));
  if (!on) {
    std::error_code ec;
    // The error_code overload leaves ec clear when the file is absent, which is what makes a
    // repeated switch-off succeed.
    std::filesystem::remove(*path, ec);
    if (ec) return std::unexpected("autostart remove failed: " + ec.message());
    return {};
  }
  const std::string text = autostart_entry_text(executable);
  auto written = core::write_file_atomic(
      *path, core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) return std::unexpected(std::string("autostart write failed: ") + written.error().code);
  return {};
}

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("current_exe failed: " + ec.message());
  return path;
}

}  // namespace pellacrest::platform::autostart
