// A python3-dbusmock service on a private bus for one test (tests/peers/dbusmock.sh), ended by
// the destructor; with the calls tests make of it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gio/gio.h>

#include "tests/support/node.hpp"

namespace pellacrest::testing {

// The script leaves its results as files in a folder owned by this object: the bus address, the
// process ids to end and the mock's log. When it exits non-zero the address stays empty, so a test
// asks available() before using the bus. Copies are deleted because each would signal the same
// processes and remove the same folder.
class DbusMock {
 public:
  // kind: "logind" (a system bus) or "filemanager" (a session bus).
  explicit DbusMock(const std::string& kind) {
    // The process id and a running count, e.g. pellacrest-dbusmock-4242-0 and then -1, keep
    // parallel test processes and several mocks in one process apart.
    dir_ = std::filesystem::temp_directory_path() / ("pellacrest-dbusmock-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter()++));
    // An earlier process may have had the same id; its leftover address file must not be taken for
    // this one's.
    std::filesystem::remove_all(dir_);
    const std::string script = std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/dbusmock.sh";
    const int status = std::system((shell_quote(script) + " " + shell_quote(dir_.string()) + " " + kind).c_str());
    if (status == 0) {
      std::ifstream in(dir_ / "address");
      std::getline(in, address_);
    }
  }
  ~DbusMock() {
    // Read before the folder goes, and even after a failed start, so whatever the script listed is
    // ended. A missing file gives no ids.
    std::ifstream in(dir_ / "pids");
    for (pid_t pid; in >> pid;) ::kill(pid, SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  DbusMock(const DbusMock&) = delete;
  DbusMock& operator=(const DbusMock&) = delete;

  bool available() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  std::string call_log() const {
    std::ifstream in(dir_ / "mock.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The inhibitors logind holds now, as "what|who|why|mode" lines.
  std::string logind_inhibitors() const {
    GError* error = nullptr;
    // A bus, unlike a peer-to-peer connection, needs the Hello that the MESSAGE_BUS flag makes GIO
    // send.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return "(no bus)";
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                                  "org.freedesktop.login1.Manager", "ListInhibitors", nullptr,
                                                  G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, &error);
    std::string out;
    if (reply != nullptr) {
      GVariantIter* it = nullptr;
      g_variant_get(reply, "(a(ssssuu))", &it);
      const char *what, *who, *why, *mode;
      guint32 uid, pid;
      // The &s strings point into the reply, so they are copied into out before the reply is
      // released.
      while (g_variant_iter_next(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
        out += std::string(what) + "|" + who + "|" + why + "|" + mode + "\n";
      g_variant_iter_free(it);
      g_variant_unref(reply);
    } else {
      out = "(no answer)";
    }
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return out;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  std::string address_;
};

}  // namespace pellacrest::testing
