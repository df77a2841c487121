/*
 * Builds the plain text of a reply and settles whether a signature line goes into it. Composition
 * cleans each part, joins what is left and, when it is given a line, passes the result on to be
 * signed. That line comes from combining the stored choice with a candidate text, so the choice
 * has to be loaded first. The two commands at the end read and write the choice, each as a job
 * handed to run_gated, and share no state but the settings row in the store.
 */
#include "hub/drafts/reply_text.hpp"

#include <cstdio>

#include "core/clock.hpp"
#include "core/unicode.hpp"
#include "hub/ai_state/ai_slot_keys.hpp"
#include "hub/store/settings_store.hpp"

#ifndef PELLACREST_PRODUCT_ADDRESS
#error "PELLACREST_PRODUCT_ADDRESS is set by app/CMakeLists.txt"
#endif

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

// The lines are views into text, which must outlive them. There is at least one line: empty text
// gives one empty line, and "a\r\nb\n" gives "a", "b" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A carriage return is dropped only as half of a line end; one at the very end of the text
    // stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// Drops leading blank lines and trailing white space but keeps the first real line's indentation:
// "\n\n  Hi \n" becomes "  Hi". The split lines are views, so unix_text must stay a named local
// until join_lines has copied them.
std::string compose_part(std::string_view text) {
  const std::string unix_text = core::unify_line_ends(text);
  const std::vector<std::string_view> lines = split_lines(core::trim_white_space_end(unix_text));
  std::size_t first = 0;
  while (first < lines.size() && core::is_blank(lines[first])) ++first;
  return join_lines(lines, first, lines.size());
}

}  // namespace

std::string_view product_address() { return PELLACREST_PRODUCT_ADDRESS; }

std::string default_signature_line() { return std::string("Sent with Pellacrest \u00B7 ").append(product_address()); }

// A part that is empty after cleaning adds no separator, so "Hi", " " and "Bye" give "Hi\n\nBye".
// With a line given, even a draft without text gets a signature.
std::string draft_compose_text(const std::vector<hub::DraftPart>& parts, const std::optional<std::string>& line) {
  std::string out;
  for (const auto& part : parts) {
    std::string composed = compose_part(part.text);
    if (composed.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += composed;
  }
  return line ? append_signature_line(out, *line) : out;
}

// For line "L", "Hello\n\n> old" becomes "Hello\n\n-- \nL\n\n> old": the blank line before the
// quote is trimmed off the head and the spacing is written anew.
std::string append_signature_line(std::string_view text, std::string_view line) {
  const std::vector<std::string_view> lines = split_lines(text);
  const std::string_view wanted = core::trim_white_space(line);
  // A line already present as a whole line leaves the text unchanged, so signing twice with a
  // trimmed line adds it once.
  for (std::string_view l : lines)
    if (core::trim_white_space_end(l) == wanted) return std::string(text);

  // The trailing quote: quoted lines among blank ones, up to the first other line.
  std::size_t quote_start = lines.size();
  // Blank lines are skipped without moving quote_start, so those above the quote fall to the head.
  // Text that ends in an unquoted line keeps quote_start at lines.size(), meaning no trailing
  // quote.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (core::is_blank(lines[i])) continue;
    if (!lines[i].starts_with('>')) break;
    quote_start = i;
  }
  std::string head = std::string(core::trim_white_space_end(join_lines(lines, 0, quote_start)));
  bool has_separator = false;
  for (std::size_t i = 0; i < quote_start; ++i) has_separator = has_separator || lines[i] == "-- " || lines[i] == "--";

  std::string signed_head;
  // A signature already written above the quote is extended, not doubled: "Hi\n-- \nAnn" becomes
  // "Hi\n-- \nAnn\nL".
  if (has_separator) {
    signed_head = head + "\n" + std::string(line);
  } else if (head.empty()) {
    signed_head = "-- \n" + std::string(line);
  } else {
    signed_head = head + "\n\n-- \n" + std::string(line);
  }
  if (quote_start == lines.size()) return signed_head;
  const std::string tail = join_lines(lines, quote_start, lines.size());
  return signed_head + "\n\n" + std::string(core::trim_white_space_end(tail));
}

std::string signature_line_text(const std::optional<std::string>& candidate) {
  if (!candidate) return default_signature_line();
  const std::string_view trimmed = core::trim_white_space(*candidate);
  if (trimmed.empty() || core::scalar_count(trimmed) > 200 || core::has_control_scalar(trimmed)) return default_signature_line();
  // Only the candidate is lower-cased here, so the build must set the product address in lower
  // case for a custom line to match. The accepted line keeps its own capitals.
  if (core::to_lower_full(trimmed).find(product_address()) == std::string::npos) return default_signature_line();
  return std::string(trimmed);
}

std::optional<std::string> signature_line_effective(std::optional<bool> line_enabled,
                                                    const std::optional<std::string>& candidate) {
  // An unset choice also differs from true, so it counts as off.
  if (line_enabled != true) return std::nullopt;
  return signature_line_text(candidate);
}

std::optional<bool> signature_policy_load(hub::SqliteHubStore& store) {
  auto stored = hub::hub_setting_get<hub::SignaturePolicy>(store, hub::setting_key_signature_policy);
  if (!stored) {
    // The row's content stays out of the log: only which setting and why.
    const std::string_view code = stored.error().code();
    std::fprintf(stderr, "pellacrest: hub setting \"%.*s\" unreadable (%.*s); read as not set\n",
                 static_cast<int>(hub::setting_key_signature_policy.size()), hub::setting_key_signature_policy.data(),
                 static_cast<int>(code.size()), code.data());
    return std::nullopt;
  }
  if (!*stored) return std::nullopt;
  return (*stored)->line_enabled;
}

// lineEnabled keeps "never chosen" apart from "off", while lineOn merges them: an unset choice
// gives null and false.
Json signature_policy_json(std::optional<bool> line_enabled) {
  Json out = Json::object();
  out["lineEnabled"] = line_enabled ? Json(*line_enabled) : Json(nullptr);
  out["lineOn"] = line_enabled == true;
  return out;
}

namespace {

CommandResult policy_answer(std::optional<bool> line_enabled) {
  Json out = Json{{"ok", true}};
  out.update(signature_policy_json(line_enabled));
  return out;
}

}  // namespace

core::Task<CommandResult> signature_policy_get(HubStateHandle state) {
  auto work = [state]() -> CommandResult {
    return policy_answer(signature_policy_load(*state->store));
  };
  return run_gated(state, std::move(work));
}

core::Task<CommandResult> signature_policy_set(HubStateHandle state, Json args) {
  // The job owns the arguments and its own copy of the handle, so it does not depend on this
  // call's locals.
  auto work = [state, args = std::move(args)]() -> CommandResult {
    std::optional<bool> given;
    if (args.is_object()) {
      auto it = args.find("lineEnabled");
      if (it != args.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::unexpected(app_error_invalid_request("lineEnabled must be a boolean"));
        given = it->get<bool>();
      }
    }
    hub::SqliteHubStore& store = *state->store;
    hub::SignaturePolicy policy;
    if (given) {
      policy.line_enabled = given;
    } else {
      // Without a given value the current choice is written back, which still renews the row's
      // time. An unreadable row loads as none and is replaced by an unset choice.
      policy.line_enabled = signature_policy_load(store);
    }
    auto written = hub::hub_setting_put(store, hub::setting_key_signature_policy, policy,
                                        static_cast<std::uint64_t>(core::now_unix_ms()));
    if (!written) return std::unexpected(store_failure(written.error()));
    return policy_answer(policy.line_enabled);
  };
  return run_gated(state, std::move(work));
}

}  // namespace pellacrest::hub
