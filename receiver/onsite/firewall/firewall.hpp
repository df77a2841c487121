// Whether the desktop firewall lets phones reach the on-site port, read (never changed) from
// the Windows firewall rule of the on-site server and the current network's category. Linux
// has nothing an unprivileged program can read for this, so there the probe does not run.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/types/desktop_state.hpp"

namespace pellacrest::receiver {

inline constexpr std::string_view kFirewallRuleName = "Pellacrest Receiver (On-Site TCP 8443)";

struct FirewallRule {
  std::vector<std::string> profiles;  // lower case
  bool found = false;
  bool enabled = false;
};

// A program and its arguments, run hidden; its standard output on exit 0, else none.
using HiddenCommandRunner = std::function<std::optional<std::string>(std::string_view program, const std::vector<std::string>& args)>;

// The program's standard output, invalid UTF-8 replaced, when it exits 0 within the limit.
std::optional<std::string> run_hidden_command(std::string_view program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit);
// run_hidden_command with the probe's 8 s.
std::optional<std::string> onsite_run_command(std::string_view program, const std::vector<std::string>& args);

FirewallRule parse_firewall_rule(std::string_view output);
std::optional<std::string> normalize_network_category(std::optional<std::string_view> text);
bool rule_covers_category(const FirewallRule& rule, std::optional<std::string_view> category);

// Without a probe: {"other", "unknown", covered}. With one, the rule and category queries run
// at the same time through `runner`.
FirewallState onsite_firewall_state(bool probe_available, const HiddenCommandRunner& runner = onsite_run_command);

}  // namespace pellacrest::receiver
