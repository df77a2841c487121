// The test host of tests/peers/sni_watcher.py as tests of the tray see it: calls to its test
// interface, clicks by label, the dbusmenu layout as readable lines, and pixels of a picture.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellacrest::platform::desktop::testing {

using Json = nlohmann::ordered_json;

// A call to the stand-in's test interface; the JSON of its text answer, or {"error": text}.
inline Json host_call(const char* method, GVariant* args) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    Json out{{"error", error->message}};
    g_error_free(error);
    return out;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.kde.StatusNotifierWatcher", "/TestHost",
                                                "org.pellacrest.TestHost", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    Json out{{"error", error->message}};
    g_error_free(error);
    return out;
  }
  Json out = nullptr;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
    const char* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    out = Json::parse(text, nullptr, false);
  } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(i)"))) {
    gint32 value = 0;
    g_variant_get(reply, "(i)", &value);
    out = value;
  }
  g_variant_unref(reply);
  return out;
}

// Clicks the first menu item with that label: its menu id, -1 when none has it, -2 on a failure.
inline int click(const char* label) {
  Json r = host_call("Click", g_variant_new("(is)", 0, label));
  if (!r.is_number()) ADD_FAILURE() << "the click on " << label << " failed: " << r.dump();
  return r.is_number() ? r.get<int>() : -2;
}

// The layout as lines a reader can check: "Open", "Pause (disabled)", "---",
// "Language >", "  [x] Automatic" (children indented).
inline void layout_lines(const Json& node, int depth, std::vector<std::string>& out) {
  for (const auto& child : node.value("children", Json::array())) {
    const Json& p = child["props"];
    if (!p.value("visible", true)) continue;
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    if (p.value("type", "") == "separator") {
      out.push_back(line + "---");
      continue;
    }
    if (p.value("toggle-type", "") == "checkmark") line += p.value("toggle-state", 0) == 1 ? "[x] " : "[ ] ";
    line += p.value("label", "");
    if (!p.value("enabled", true)) line += " (disabled)";
    if (p.value("children-display", "") == "submenu") line += " >";
    out.push_back(line);
    layout_lines(child, depth + 1, out);
  }
}

inline std::vector<std::string> layout_of(const Json& snapshot) {
  std::vector<std::string> out;
  if (snapshot.contains("layout") && snapshot["layout"].is_object()) layout_lines(snapshot["layout"], 0, out);
  return out;
}

inline std::array<int, 4> pixel(GdkPixbuf* pixbuf, int x, int y) {
  const guchar* row = gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* at = row + x * gdk_pixbuf_get_n_channels(pixbuf);
  return {at[0], at[1], at[2], gdk_pixbuf_get_has_alpha(pixbuf) ? at[3] : 255};
}

}  // namespace pellacrest::platform::desktop::testing
