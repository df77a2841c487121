/*
 * Checks how the firewall probe turns command output into a state, and how the hidden command
 * runner behaves on its own. The table test gives the probe a canned runner that answers netsh
 * with a rule text and powershell with a network category, then compares the resulting state as
 * one flat string. The second test starts real processes through sh and sleep, so it needs a POSIX
 * system and takes some real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "receiver/onsite/firewall/firewall.hpp"

namespace pellacrest::receiver {
namespace {

using namespace std::chrono_literals;

const std::string kEnglishRule =
    "\r\nRule Name:                            Pellacrest Receiver (On-Site TCP 8443)\r\n"
    "----------------------------------------------------------------------\r\n"
    "Enabled:                              Yes\r\n"
    "Direction:                            In\r\n"
    "Profiles:                             Domain,Private,Public\r\n"
    "LocalPort:                            8443\r\n"
    "Action:                               Allow\r\nOk.\r\n";

// The text must contain `from`: a failed find gives npos, and replace then throws
// std::out_of_range, so a stale fixture stops the test instead of passing the rule on unchanged.
std::string with_line(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

HiddenCommandRunner recorded(std::optional<std::string> rule, std::optional<std::string> category) {
  // Captures by value, because the returned runner outlives the two parameters.
  return [=](std::string_view program, const std::vector<std::string>& args) -> std::optional<std::string> {
    if (program == "netsh") {
      EXPECT_EQ(args.back(), "name=Pellacrest Receiver (On-Site TCP 8443)");
      return rule;
    }
    EXPECT_EQ(program, "powershell");
    return category;
  };
}

std::string state_json(const FirewallState& s) {
  return std::string(s.platform) + "|" + s.rule + "|" + s.profile.value_or("-") + "|" + (s.covered ? "covered" : "open");
}

TEST(OnsiteFirewall, ProbeTable) {
  const std::string domain_only = with_line(kEnglishRule, "Domain,Private,Public", "Domain");
  const std::string disabled = with_line(kEnglishRule, "Enabled:                              Yes", "Enabled: No");
  const std::string other_language =
      "Nom de la règle: Pellacrest Receiver (On-Site TCP 8443)\n--------------------------------------------\nActivée: Oui\n";
  struct Case {
    const char* name;
    // No value means the command failed, which the probe reports as "unknown" and covered; an
    // empty text means it ran without usable output, reported as "missing" and open.
    std::optional<std::string> rule;
    std::optional<std::string> category;
    std::string want;
  };
  // A readable rule covers the machine when it is enabled and its profiles include the current
  // category, so Domain alone against Public is open. With a blank or absent category, all three
  // profiles are needed. A rule in another language still counts as present and covering, although
  // its fields have other labels.
  const Case cases[] = {
      {"English rule on a private network", kEnglishRule, "Private\r\n", "win32|present|Private|covered"},
      {"domain only on a public network", domain_only, "Public", "win32|present|Public|open"},
      {"disabled", disabled, "Private", "win32|present|Private|open"},
      {"another language", other_language, "Private", "win32|present|Private|covered"},
      {"no matching rule", std::nullopt, "Public", "win32|unknown|Public|covered"},
      {"no category, three profiles", kEnglishRule, "  ", "win32|present|-|covered"},
      {"no category, one profile", domain_only, std::nullopt, "win32|present|-|open"},
      {"DomainAuthenticated counts as domain", domain_only, "DomainAuthenticated", "win32|present|DomainAuthenticated|covered"},
      {"unreadable output", "", "Private", "win32|missing|Private|open"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(state_json(onsite_firewall_state(true, recorded(c.rule, c.category))), c.want) << c.name;
  EXPECT_EQ(state_json(onsite_firewall_state(false)), "other|unknown|-|covered");
}

TEST(OnsiteFirewall, HiddenRunnerOutcomes) {
  EXPECT_EQ(run_hidden_command("sh", {"-c", "printf 'a b\\n'"}, 5s), "a b\n");
  // A non-zero exit discards the output already printed.
  EXPECT_EQ(run_hidden_command("sh", {"-c", "printf out; exit 1"}, 5s), std::nullopt);
  // Octal 377 is the byte 0xFF, which is not valid UTF-8, so it comes back as U+FFFD, the three
  // bytes EF BF BD.
  EXPECT_EQ(run_hidden_command("sh", {"-c", "printf 'x\\377y'"}, 5s), "x\xEF\xBF\xBDy");
  EXPECT_EQ(run_hidden_command("/nonexistent/program", {}, 5s), std::nullopt);

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_hidden_command("sleep", {"30"}, 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // A grandchild that keeps standard output open neither hangs the run nor outlives it.
  started = std::chrono::steady_clock::now();
  // The shell exits at once, but the background sleep inherits its standard output. Waiting for
  // end of file would take 30 s, and the 4 s bound below the 5 s limit shows that the run did not
  // end by timing out.
  EXPECT_EQ(run_hidden_command("sh", {"-c", "sleep 30 & printf done"}, 5s), "done");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

}  // namespace
}  // namespace pellacrest::receiver
