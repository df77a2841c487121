// Starting the receiver with the desktop session: the XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/pellacrest-receiver.desktop", written whole through the atomic
// writer and the one Desktop Entry writer, and a recording fake for tests.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellacrest::platform::autostart {

inline constexpr std::string_view kAutostartFileName = "pellacrest-receiver.desktop";

class Autostart {
 public:
  virtual ~Autostart() = default;
  // On: the entry starts `executable` with "--hidden". Off: the entry is removed (removing an
  // entry that is not there succeeds). A failure is a short text.
  virtual std::expected<void, std::string> set(bool on, const std::filesystem::path& executable) = 0;
};

// The entry's text for an executable.
std::string autostart_entry_text(const std::filesystem::path& executable);

class XdgAutostart final : public Autostart {
 public:
  // None: the session has no configuration home, and every call fails.
  explicit XdgAutostart(std::optional<std::filesystem::path> config_home);
  std::expected<void, std::string> set(bool on, const std::filesystem::path& executable) override;
  std::optional<std::filesystem::path> entry_path() const;

 private:
  std::optional<std::filesystem::path> config_home_;
};

class FakeAutostart final : public Autostart {
 public:
  std::expected<void, std::string> set(bool on, const std::filesystem::path& executable) override {
    calls.push_back({on, executable});
    if (failure) return std::unexpected(*failure);
    return {};
  }
  struct Call {
    bool on;
    std::filesystem::path executable;
  };
  std::vector<Call> calls;
  std::optional<std::string> failure;
};

// The running program's own path ("/proc/self/exe"); "current_exe failed: <reason>".
std::expected<std::filesystem::path, std::string> current_executable();

}  // namespace pellacrest::platform::autostart
