// What the receiver may ask of the desktop: the ten shell operations through which it reaches
// windows, webviews, the tray, notifications and sleep prevention. AppShell implements them;
// until it is installed the receiver talks to the no-op shell.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "receiver/types/desktop_state.hpp"

namespace pellacrest::receiver {

// Operations never report failure; each acts or does nothing. They are called from any thread
// with no receiver lock held, except set_keep_awake from the session events.
class ReceiverShell {
 public:
  virtual ~ReceiverShell() = default;
  virtual void emit_ui_event(std::string kind, nlohmann::ordered_json data) = 0;  // slot 0
  virtual void push_to_engine(nlohmann::ordered_json message) = 0;               // slot 1
  virtual void set_tray_icon(bool badge) = 0;                                    // slot 2
  virtual void state_changed(const DesktopState& state) = 0;                     // slot 3
  virtual void reload_engine() = 0;                                              // slot 4
  virtual void notify(std::string title, std::string body) = 0;                  // slot 5
  virtual void quit_app() = 0;                                                   // slot 6
  virtual void open_hub() = 0;                                                   // slot 7
  virtual void allow_folder(std::string folder) = 0;                             // slot 8
  virtual void set_keep_awake(bool on) = 0;                                      // slot 9
};

class NoopShell : public ReceiverShell {
 public:
  void emit_ui_event(std::string, nlohmann::ordered_json) override {}
  void push_to_engine(nlohmann::ordered_json) override {}
  void set_tray_icon(bool) override {}
  void state_changed(const DesktopState&) override {}
  void reload_engine() override {}
  void notify(std::string, std::string) override {}
  void quit_app() override {}
  void open_hub() override {}
  void allow_folder(std::string) override {}
  void set_keep_awake(bool) override {}
};

// One shared no-op shell for the whole process.
std::shared_ptr<ReceiverShell> noop_shell();

}  // namespace pellacrest::receiver
