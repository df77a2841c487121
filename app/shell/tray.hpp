// What the tray shows of a receiver state snapshot: the view it reads, the fifteen labels in the
// snapshot's language, the menu description, and what each menu id asks for. Taken from a
// snapshot only, never from the receiver directly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver/types/desktop_state.hpp"
#include "platform/desktop/tray.hpp"

namespace pellacrest::app {

inline constexpr std::string_view kTrayId = "pellacrest-tray";

struct TrayView {
  std::string language_setting;
  std::optional<std::string> mode;
  std::optional<std::string> handle;
  bool receiving = false;
  bool paused = false;
  bool onsite_running = false;
  bool paired = false;
  bool pairing_on_screen = false;  // pairing stage "showing" or "compare"
  bool printing = false;
  bool inbox_ready = false;

  static TrayView from(const receiver::DesktopState& state);
};

struct TrayLabels {
  std::string status;
  std::string printing;
  std::string open;
  std::string open_hub;
  std::string pair_phone;
  std::string cancel_pairing;
  std::string pause;
  std::string resume;
  std::string folder;
  std::string open_folder;
  std::string onsite_on;
  std::string onsite_off;
  std::string language;
  std::string language_auto;
  std::string quit;
};

TrayLabels tray_labels(std::string_view locale, const TrayView& view);

// The whole menu for one snapshot, labelled in the snapshot's `language`.
std::vector<platform::desktop::TrayMenuItem> tray_menu_items(const receiver::DesktopState& state);

// "Pellacrest Receiver: {status}" in the locale.
std::string tray_tooltip(std::string_view locale, std::string_view status);

// What a menu id asks for. UI calls are JSON objects for the receiver's UI bridge; the two
// toggles call `fresh` for a snapshot taken when the item is chosen (none: the choice does nothing).
namespace tray_command {
struct ShowMain {};
struct OpenHub {};
struct Quit {};
struct PairPhone {};  // the "navigate" UI event to "pair-phone", then ShowMain
struct UiCall {
  nlohmann::ordered_json call;
};
struct Nothing {};
}  // namespace tray_command
using TrayCommand = std::variant<tray_command::ShowMain, tray_command::OpenHub, tray_command::Quit,
                                 tray_command::PairPhone, tray_command::UiCall, tray_command::Nothing>;

TrayCommand tray_menu_command(std::string_view id, const std::function<std::optional<TrayView>()>& fresh);

}  // namespace pellacrest::app
