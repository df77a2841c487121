/*
 * Turns one receiver snapshot into the tray's labels, menu and tooltip, and a chosen menu id back
 * into a command. The snapshot is first reduced to a view; the labels come from that view and a
 * locale, and the menu is laid out from both. The ids written into the menu are the ones the
 * command look-up compares, so the two have to change together. Nothing here acts on the receiver:
 * the caller gets a value to carry out.
 */
#include "app/shell/tray.hpp"

#include "receiver/shell/i18n/i18n.hpp"
#include "receiver/types/messages.hpp"

namespace pellacrest::app {

namespace {

using platform::desktop::TrayMenuItem;
using Json = nlohmann::ordered_json;

}  // namespace

TrayView TrayView::from(const receiver::DesktopState& state) {
  // Designated initialisers have to follow the order of declaration, so a new field takes the same
  // place here as in the struct.
  return TrayView{
      .language_setting = state.languageSetting,
      .mode = state.mode,
      .handle = state.handle,
      .receiving = state.receiving,
      .paused = state.paused,
      .onsite_running = state.onsite.running,
      .paired = state.paired,
      .pairing_on_screen = state.pairing.stage == "showing" || state.pairing.stage == "compare",
      .printing = state.print.busy,
      .inbox_ready = state.inboxReady,
  };
}

TrayLabels tray_labels(std::string_view locale, const TrayView& view) {
  const receiver::TraySummary summary{
      .paired = view.paired,
      .inboxReady = view.inbox_ready,
      .paused = view.paused,
      .receiving = view.receiving,
      .mode = view.mode,
      .phonePairingShown = view.pairing_on_screen,
  };
  // Handed to tray_status_line so that it can fill in the handle. It takes the language as an
  // argument, where text below captures the locale.
  auto format = [](std::string_view language, std::string_view key, std::string_view handle) {
    return receiver::i18n_text_with(language, key, "handle", handle);
  };
  auto text = [&](std::string_view key) { return receiver::i18n_text(locale, key); };
  // Both labels of a pair such as pause and resume are looked up, so the menu code can choose
  // between them without a locale.
  return TrayLabels{
      .status = receiver::tray_status_line(locale, summary, view.handle, format),
      .printing = text("statusline.printing"),
      .open = text("tray.open"),
      .open_hub = text("tray.openHub"),
      .pair_phone = text("tray.pairPhone"),
      .cancel_pairing = text("tray.cancelPairing"),
      .pause = text("tray.pause"),
      .resume = text("tray.resume"),
      .folder = text("tray.folder"),
      .open_folder = text("tray.openFolder"),
      .onsite_on = text("tray.onsiteOn"),
      .onsite_off = text("tray.onsiteOff"),
      .language = text("tray.language"),
      .language_auto = text("tray.languageAuto"),
      .quit = text("tray.quit"),
  };
}

std::vector<TrayMenuItem> tray_menu_items(const receiver::DesktopState& state) {
  const TrayView view = TrayView::from(state);
  const TrayLabels labels = tray_labels(state.language, view);
  std::vector<TrayMenuItem> menu;
  // This row and the printing row pass false where the rows with a command pass true, and
  // tray_menu_command has no case for their ids.
  menu.push_back(TrayMenuItem::item("status", labels.status, false));
  if (view.printing) menu.push_back(TrayMenuItem::item("printing", labels.printing, false));
  menu.push_back(TrayMenuItem::separator());
  menu.push_back(TrayMenuItem::item("open", labels.open, true));
  menu.push_back(TrayMenuItem::item("open-hub", labels.open_hub, true));
  // One place in the menu with three forms, and paired wins: a paired receiver with a pairing
  // stage still on screen gets pause or resume, not the cancel item.
  if (view.paired) {
    // The label names what the choice will do, so a paused receiver shows the resume text.
    menu.push_back(TrayMenuItem::item("toggle-pause", view.paused ? labels.resume : labels.pause, true));
  } else if (view.pairing_on_screen) {
    menu.push_back(TrayMenuItem::item("cancel-pairing", labels.cancel_pairing, true));
  } else {
    menu.push_back(TrayMenuItem::item("pair-phone", labels.pair_phone, true));
  }
  menu.push_back(TrayMenuItem::separator());
  menu.push_back(TrayMenuItem::item("choose-folder", labels.folder, true));
  menu.push_back(TrayMenuItem::item("open-folder", labels.open_folder, true));
  // An empty optional is unequal to any string, so without a mode the item is left out.
  if (view.mode == "business") {
    menu.push_back(TrayMenuItem::item("toggle-onsite", view.onsite_running ? labels.onsite_on : labels.onsite_off, true));
  }
  menu.push_back(TrayMenuItem::separator());
  std::vector<TrayMenuItem> languages;
  // The mark follows the setting and not the language in use: on auto this row is checked,
  // whatever language the labels are in.
  languages.push_back(TrayMenuItem::check("lang:auto", labels.language_auto, view.language_setting == "auto"));
  for (const auto& language : receiver::i18n_languages()) {
    languages.push_back(TrayMenuItem::check("lang:" + std::string(language.code), std::string(language.own_name),
                                            view.language_setting == language.code));
  }
  menu.push_back(TrayMenuItem::submenu(labels.language, std::move(languages)));
  menu.push_back(TrayMenuItem::separator());
  menu.push_back(TrayMenuItem::item("quit", labels.quit, true));
  return menu;
}

std::string tray_tooltip(std::string_view locale, std::string_view status) {
  return receiver::i18n_text_with(locale, "tray.tooltip", "status", status);
}

TrayCommand tray_menu_command(std::string_view id, const std::function<std::optional<TrayView>()>& fresh) {
  namespace tc = tray_command;
  if (id == "open") return tc::ShowMain{};
  if (id == "open-hub") return tc::OpenHub{};
  if (id == "quit") return tc::Quit{};
  if (id == "pair-phone") return tc::PairPhone{};
  // The double braces make a JSON object, because a list made up of pairs that start with a string
  // is read as keys and values: here the key op with the value cancelPairing.
  if (id == "cancel-pairing") return tc::UiCall{Json{{"op", "cancelPairing"}}};
  if (id == "choose-folder") return tc::UiCall{Json{{"op", "chooseFolder"}}};
  if (id == "open-folder") return tc::UiCall{Json{{"op", "openFolder"}}};
  if (id == "toggle-pause") {
    // The menu may be older than the state, so the new value is worked out when the item is
    // chosen: a fresh view with paused true sends paused false.
    auto view = fresh();
    if (!view) return tc::Nothing{};
    return tc::UiCall{Json{{"op", "setPaused"}, {"paused", !view->paused}}};
  }
  if (id == "toggle-onsite") {
    auto view = fresh();
    if (!view) return tc::Nothing{};
    return tc::UiCall{Json{{"op", "setOnsite"}, {"enabled", !view->onsite_running}}};
  }
  // The prefix is five characters long, so "lang:auto" sends auto.
  if (id.starts_with("lang:")) return tc::UiCall{Json{{"op", "setLanguage"}, {"language", id.substr(5)}}};
  // The ids of the status and printing rows end here, as do unknown ones.
  return tc::Nothing{};
}

}  // namespace pellacrest::app
