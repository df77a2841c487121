// System operations: the diagnostics text of a fixture byte for byte, the tray picture, small
// text and identity helpers, reveal's checks, and keep-awake driven by engine sessions against
// logind on a private bus.
#include <gtest/gtest.h>

#include "receiver/keys/identity.hpp"
#include "receiver/runners.hpp"
#include "receiver/system/system_ops.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "platform/keep_awake/keep_awake.hpp"
#include "tests/support/dbusmock.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::receiver::testing {
namespace {

// The state and context are filled by hand and the clock is passed in as an argument, so the text
// comes out the same on each run and can be compared whole. Any change to wording, order or blank
// lines in the report needs the same change here.
TEST(ReceiverDiagnostics, UnpairedFixtureByteForByte) {
  DesktopState s;
  s.version = "0.4.1";
  s.unsignedBuild = true;
  s.language = "de";
  s.keyStorage = "sealed";
  s.onsite.enabled = true;
  s.onsite.addresses = {"192.168.1.20", "10.0.0.5"};
  s.onsite.firewall = FirewallState{"other", "unknown", std::nullopt, true};  // not shown on Linux
  s.rooms = {RoomSummary{"rm_a", std::nullopt}};
  DiagnosticsContext c;
  c.log_lines = {R"({"t":"2024-05-01T08:09:00Z","level":"info","event":"app.start"})", R"({"event":"x"})"};
  c.open_sessions = 2;
  c.relay_reachable = true;
  c.runtime = "WebKitGTK 2.50.1";
  // The system line is compiled in only for x86_64. On another CPU this string lacks that line,
  // which is why the comparison below sits under the same condition.
  const std::string expected =
      "Pellacrest Receiver diagnostics\n"
      "generated: 2024-05-01T08:09:10.123Z\n"
      "\n"
      "version: 0.4.1 (unsigned development build)\n"
#if defined(__x86_64__)
      "system: linux x86_64 unknown\n"
#endif
      "runtime: WebKitGTK 2.50.1 (system webview)\n"
      "locale: de\n"
      "secret storage: sealed (secure)\n"
      "\n"
      "mode: not paired\n"
      "inbox key: waiting for the admin handoff\n"
      "receiving: no  paused: no  relay reachable: yes\n"
      "sessions open: 2  rooms: 1\n"
      "on-site: enabled yes, running no, 2 LAN address(es)\n"
      "update: none known, last check never\n"
      "\n"
      "log (last 2 lines):\n"
      "{\"t\":\"2024-05-01T08:09:00Z\",\"level\":\"info\",\"event\":\"app.start\"}\n"
      "{\"event\":\"x\"}\n"
      "\n";
#if defined(__x86_64__)
  // The last argument is the time in milliseconds since 1970: 1714550950123 prints as
  // 2024-05-01T08:09:10.123Z in the generated line.
  EXPECT_EQ(receiver_diagnostics_text(s, c, 1714550950123), expected);
#endif
  s.mode = "business";
  s.receiverId = "rc_1";
  s.keyStorage = "plain";
  c.log_lines.clear();
  const std::string paired = receiver_diagnostics_text(s, c, 0);
  // The newline in front and the three joined lines pin the receiver id to its own line between
  // the mode and the inbox key.
  EXPECT_NE(paired.find("\nmode: business\nreceiver: rc_1\ninbox key"), std::string::npos);
  EXPECT_NE(paired.find("secret storage: plain (NOT secure)\n"), std::string::npos);
  EXPECT_NE(paired.find("log (last 0 lines):\n(empty)\n\n"), std::string::npos);
}

TEST(ReceiverSystemOps, PictureTextsAndIdentity) {
  // Rows are 24 pixels wide with four bytes per pixel, so (12, 2) starts at byte (2 * 24 + 12) * 4
  // = 240. The values are copied out, so passing a temporary picture is fine.
  auto pixel = [](const TrayPicture& p, int x, int y) {
    const auto* px = &p.rgba[static_cast<std::size_t>((y * 24 + x) * 4)];
    return std::array<int, 4>{px[0], px[1], px[2], px[3]};
  };
  const auto plain = receiver_tray_icon_rgba(false);
  // Row 2 is opaque blue and row 1 is fully transparent, which fixes the upper edge of the shape
  // in that column.
  EXPECT_EQ(pixel(plain, 12, 2), (std::array<int, 4>{29, 78, 216, 255}));
  EXPECT_EQ(pixel(plain, 12, 1), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(plain, 18, 18), (std::array<int, 4>{29, 78, 216, 255}));
  // The same pixel is blue without the flag, so this shows that the flag changes the picture
  // itself.
  EXPECT_EQ(pixel(receiver_tray_icon_rgba(true), 18, 18), (std::array<int, 4>{132, 204, 22, 255}));

  EXPECT_EQ(receiver_time_text(0), "never");
  EXPECT_EQ(receiver_time_text(1714550950123), "2024-05-01T08:09:10.123Z");
  // A time too large to print as a date gives the same text as zero.
  EXPECT_EQ(receiver_time_text(std::numeric_limits<std::int64_t>::max()), "never");
  // Positions count characters, not bytes, and the end is exclusive: é takes two bytes in UTF-8
  // but is one position, so 1 to 3 gives "él". An end past the text is cut to its length, and a
  // start after the end gives an empty string.
  EXPECT_EQ(text_char_slice("héllo", 1, 3), "él");
  EXPECT_EQ(text_char_slice("héllo", 4, 99), "o");
  EXPECT_EQ(text_char_slice("héllo", 3, 1), "");
  std::vector<std::string> list{"a"};
  vec_push_unique_string(list, "a");
  vec_push_unique_string(list, "b");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  // A preferred address counts only while it is in the list; otherwise the first entry is taken,
  // and an empty list gives no address.
  EXPECT_EQ(onsite_pick_address({"10.0.0.1", "10.0.0.2"}, std::string("10.0.0.9")), "10.0.0.1");
  EXPECT_EQ(onsite_pick_address({"10.0.0.1", "10.0.0.2"}, std::string("10.0.0.2")), "10.0.0.2");
  EXPECT_FALSE(onsite_pick_address({}, std::nullopt));
  // A fixed answer pins how ids are derived, so a change that would give the same input a new id
  // fails here.
  EXPECT_EQ(onsite_hash_id(core::as_bytes("abc")), "ungWv48Bz-pBQUDeXa4iI7");
  // 16 bytes are 128 bits, which need 22 base64 characters at six bits each; padding would make it
  // 24.
  EXPECT_EQ(random_bytes_b64(16).size(), 22u);
  EXPECT_FALSE(language_setting_is_valid("pt"));
  EXPECT_FALSE(language_setting_is_valid("EN"));
  EXPECT_TRUE(language_setting_is_valid("pt-BR"));
  EXPECT_TRUE(language_setting_is_valid("auto"));
  // "auto" is a valid setting but not a language, so the two checks must stay separate.
  EXPECT_FALSE(language_is_supported("auto"));

  auto identity = receiver_identity_generate();
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity_is_consistent(*identity));
  // Only the device id is swapped and the keys stay, so the check has to compare the id with the
  // rest of the identity.
  StoredIdentity other_id = *identity;
  other_id.device_id = "dv_" + std::string(22, 'A');
  EXPECT_FALSE(identity_is_consistent(other_id));
  StoredIdentity broken = *identity;
  broken.sig_pkcs8_b64u = SecretText("AAAA");
  EXPECT_EQ(identity_signing_key(broken).error(), "bad_identity_key");
}

TEST(ReceiverSystemOps, RevealAutostartAndPickerGoThroughTheirLayers) {
  platform::reveal::FakeFileReveal reveal;
  // The path is checked before the desktop layer is reached, so the fake records no call.
  EXPECT_EQ(receiver_reveal(reveal, "/nonexistent/pellacrest/file", true).error(), "path does not exist");
  EXPECT_TRUE(reveal.calls.empty());
  const auto here = std::filesystem::temp_directory_path();
  // The flag picks the action: true shows the path, false opens it.
  EXPECT_TRUE(receiver_reveal(reveal, here, true));
  EXPECT_TRUE(receiver_reveal(reveal, here, false));
  EXPECT_EQ(reveal.calls, (std::vector<std::string>{"show " + here.string(), "open " + here.string()}));

  platform::autostart::FakeAutostart autostart;
  EXPECT_TRUE(receiver_set_autostart(autostart, true));
  ASSERT_EQ(autostart.calls.size(), 1u);
  // The entry must name the running program; on Linux /proc/self/exe links to it.
  EXPECT_EQ(autostart.calls[0].executable, std::filesystem::read_symlink("/proc/self/exe"));

  platform::folder_picker::FakeFolderPicker picker;
  picker.answer = "/home/ada/Received";
  EXPECT_EQ(receiver_pick_folder(picker, "/home/ada", "Choose 'the' folder"), std::filesystem::path("/home/ada/Received"));
  EXPECT_EQ(picker.calls.at(0).title, "Choose 'the' folder");
}

// A shell whose keep-awake goes to a real keep-awake thread.
class AwakeShell final : public NoopShell {
 public:
  // Only a reference is kept, so the thread must outlive any use of this shell.
  explicit AwakeShell(platform::keep_awake::KeepAwakeThread& thread) : thread_(thread) {}
  void set_keep_awake(bool on) override { thread_.send(on); }

 private:
  platform::keep_awake::KeepAwakeThread& thread_;
};

using KeepAwakeSessions = ReceiverRig;

// Drives the receiver with engine events and reads the result back from the mock logind, so the
// session count, the shell, the thread and the bus call are tested together.
TEST_F(KeepAwakeSessions, OpenSessionsHoldTheMachineAwakeUntilTheLastCloses) {
  pellacrest::testing::DbusMock mock("logind");
  REQUIRE_PEER(mock.available(), "dbus-daemon and python3-dbusmock (packages dbus, python3-dbusmock)");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", mock.address().c_str(), 1);
  // The bus address is put in the environment first, so that the inhibitor finds the private bus
  // and not the machine's own.
  platform::keep_awake::KeepAwakeThread thread(std::make_unique<platform::keep_awake::LogindInhibitor>());
  auto rx = start();
  receiver_set_shell(*rx, std::make_shared<AwakeShell>(thread));
  // One line stands for one inhibitor. Two open sessions must still give exactly this text, not
  // two lines.
  const std::string held = "sleep:idle|Pellacrest Receiver|Receiving files|block\n";
  // Draining first matters: without it a check for the held state could pass on the old state
  // while a release is still queued. Then it polls for up to 50 * 20 ms, about a second, and
  // returns the last reading so a failure shows what was there.
  auto inhibitors = [&](const std::string& expected) {
    thread.drain();
    for (int i = 0; i < 50 && mock.logind_inhibitors() != expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return mock.logind_inhibitors();
  };
  auto join = [&](const char* id) { event("session.room.joined", {{"sessionId", id}}); };
  auto close = [&](const char* id) { event("session.closed", {{"sessionId", id}}); };

  EXPECT_EQ(inhibitors(""), "");
  join("A");
  EXPECT_EQ(inhibitors(held), held);
  // The open sessions go from A to A and B, then to B alone, and C changes nothing. A bare counter
  // would reach zero at the close of C and let the machine sleep while B is still open.
  join("B");
  close("A");
  close("C");  // never joined
  EXPECT_EQ(inhibitors(held), held);
  close("B");
  EXPECT_EQ(inhibitors(""), "");
  join("D");
  EXPECT_EQ(inhibitors(held), held);
  // D gets no close event; losing the engine has to drop the open sessions by itself.
  receiver_engine_gone(*rx, 0);
  EXPECT_EQ(inhibitors(""), "");
  join("E");  // the next join switches it on again
  EXPECT_EQ(inhibitors(held), held);
  // Quiescing also releases the hold while E is still open.
  receiver_onsite_quiesce(*rx);
  EXPECT_EQ(inhibitors(""), "");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace pellacrest::receiver::testing
