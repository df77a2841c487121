/*
 * Finds out whether the on-site firewall rule applies to the current network by running two system
 * commands and reading their text. onsite_firewall_state starts both at once through the runner it
 * is given, then passes the rule text to parse_firewall_rule and the result, with the network
 * category, to rule_covers_category. A command that fails or times out yields no text, and an
 * unreadable rule is reported as unknown but covered.
 */
#include "receiver/onsite/firewall/firewall.hpp"

#include <future>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "receiver/system/child_run.hpp"

namespace pellacrest::receiver {

namespace {

// Applies to each command; as the two run side by side, a probe waits about 8 s at worst, not 16.
constexpr std::chrono::milliseconds kProbeLimit{8000};
constexpr std::chrono::milliseconds kProbePoll{20};

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 passes through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Goes by whole code points, so white space beyond ASCII is removed too; an invalid sequence ends
// the trimming.
std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    auto d = core::decode_utf8(text);
    if (!d || !d->valid || !core::is_white_space(d->scalar)) break;
    text.remove_prefix(d->length);
  }
  return text;
}

// The value after ":" of the first line whose key (leading white space removed) is one of
// `keys`, ASCII case-insensitive; an empty value counts as none.
std::optional<std::string> line_value(std::string_view output, std::initializer_list<std::string_view> keys) {
  std::size_t at = 0;
  while (at <= output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = trim_start(output.substr(at, end - at));
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // The key must match in full up to the first colon, so "Enabled : Yes" is not found under
      // "Enabled". Later colons stay in the value.
      const std::string key = ascii_lower(line.substr(0, colon));
      for (std::string_view k : keys) {
        if (key == ascii_lower(k)) {
          std::string_view value = core::trim_white_space(line.substr(colon + 1));
          // An empty value ends the search; later lines with the same key are not tried.
          if (value.empty()) return std::nullopt;
          return std::string(value);
        }
      }
    }
    at = end + 1;
  }
  return std::nullopt;
}

bool has_separator_line(std::string_view output) {
  std::size_t at = 0;
  while (at <= output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = core::trim_white_space(output.substr(at, end - at));
    if (line.size() >= 20 && line.find_first_not_of('-') == std::string_view::npos) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> run_hidden_command(std::string_view program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit) {
  std::vector<std::string> argv{std::string(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildRun run = run_child(argv, limit, true, kProbePoll);
  // A timeout and a non-zero exit code look the same to the caller: no output.
  if (run.end != ChildRun::End::exited || run.code != 0) return std::nullopt;
  return core::to_valid_utf8(run.out);
}

std::optional<std::string> onsite_run_command(std::string_view program, const std::vector<std::string>& args) {
  return run_hidden_command(program, args, kProbeLimit);
}

FirewallRule parse_firewall_rule(std::string_view output) {
  FirewallRule rule;
  std::optional<std::string> profiles = line_value(output, {"Profiles", "Profile"});
  std::optional<std::string> enabled = line_value(output, {"Enabled"});
  const bool separator = has_separator_line(output);
  // "Domain,Private" gives {"domain", "private"}. Without a profile line, the line of dashes that
  // netsh prints under a rule's name still shows that a rule exists. netsh translates its labels,
  // so on a Windows in another language this is the branch taken, and the rule then counts as
  // valid for any profile.
  if (profiles) {
    rule.found = true;
    std::string piece;
    auto flush = [&] {
      std::string_view trimmed = core::trim_white_space(piece);
      if (!trimmed.empty()) rule.profiles.push_back(ascii_lower(trimmed));
      piece.clear();
    };
    for (char c : *profiles) {
      if (c == ',' || c == ' ' || c == '\t') flush();
      else piece.push_back(c);
    }
    flush();
  } else if (separator) {
    rule.found = true;
    rule.profiles = {"any"};
  } else {
    return rule;
  }
  // A missing "Enabled" line counts as enabled; a value other than yes or true counts as disabled.
  rule.enabled = !enabled || ascii_lower(*enabled) == "yes" || ascii_lower(*enabled) == "true";
  return rule;
}

std::optional<std::string> normalize_network_category(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string lower = ascii_lower(core::trim_white_space(*text));
  // Comparing the start is enough to turn "DomainAuthenticated" into "domain", the name netsh uses
  // for that profile.
  for (std::string_view name : {"public", "private", "domain"})
    if (lower.starts_with(name)) return std::string(name);
  return std::nullopt;
}

bool rule_covers_category(const FirewallRule& rule, std::optional<std::string_view> category) {
  if (!rule.found || !rule.enabled) return false;
  for (const std::string& p : rule.profiles)
    if (p == "any" || p == "all") return true;
  std::optional<std::string> normal = normalize_network_category(category);
  // With the category unknown, a rule for two or more profiles counts as covering and a rule for a
  // single one does not.
  if (!normal) return rule.profiles.size() > 1;
  for (const std::string& p : rule.profiles)
    if (p == *normal) return true;
  return false;
}

FirewallState onsite_firewall_state(bool probe_available, const HiddenCommandRunner& runner) {
  FirewallState state;
  if (!probe_available) return state;
  // The lambdas hold runner by reference. That is sound because both futures are waited for before
  // this function returns; even on an exception their destructors block until the threads end.
  auto rule_output = std::async(std::launch::async, [&] {
    return runner("netsh", {"advfirewall", "firewall", "show", "rule", "name=" + std::string(kFirewallRuleName)});
  });
  auto category_output = std::async(std::launch::async, [&] {
    return runner("powershell", {"-NoProfile", "-NonInteractive", "-Command",
                                 "(Get-NetConnectionProfile | Select-Object -First 1).NetworkCategory"});
  });
  std::optional<std::string> rule_text = rule_output.get();
  std::optional<std::string> category_text = category_output.get();
  std::optional<std::string> category;
  if (category_text) {
    std::string_view trimmed = core::trim_white_space(*category_text);
    if (!trimmed.empty()) category = std::string(trimmed);
  }
  state.platform = "win32";
  // Keeps the trimmed text as PowerShell gave it; only the comparison in rule_covers_category
  // normalizes it.
  state.profile = category;
  if (!rule_text) {
    state.rule = "unknown";
    // Without rule text nothing shows that phones are blocked, so the state does not claim it.
    state.covered = true;
    return state;
  }
  FirewallRule rule = parse_firewall_rule(*rule_text);
  state.rule = rule.found ? "present" : "missing";
  state.covered = rule_covers_category(rule, category);
  return state;
}

}  // namespace pellacrest::receiver
