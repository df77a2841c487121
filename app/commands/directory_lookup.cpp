/*
 * Checks a lookup request and answers with a failure in every case. The tests run from the hash,
 * through the list or single form, to the individual entries, and the first one that fails decides
 * the message; input that passes them all gets "not_supported".
 */
#include "app/commands/directory_lookup.hpp"

#include "app/commands/command_failure.hpp"
#include "core/app_error.hpp"
#include "core/unicode.hpp"

namespace pellacrest::app {

namespace {

constexpr std::size_t kMaxIdentifiers = 25;
// Measured in bytes, so non-ASCII text reaches the limit with fewer characters.
constexpr std::size_t kMaxIdentifierBytes = 320;

Json invalid_request(std::string_view message) {
  return core::command_failure_json(core::app_error_new("invalid_request", message));
}

bool entry_valid(const Json& entry) {
  if (!entry.is_object()) return false;
  auto kind = entry.find("kind");
  if (kind == entry.end() || !kind->is_string()) return false;
  const auto& kind_text = kind->get_ref<const std::string&>();
  if (kind_text != "email" && kind_text != "phone") return false;
  auto identifier = entry.find("identifier");
  if (identifier == entry.end() || !identifier->is_string()) return false;
  const auto& text = identifier->get_ref<const std::string&>();
  // An identifier of white space alone counts as empty.
  return text.size() <= kMaxIdentifierBytes && !core::trim_white_space(text).empty();
}

}  // namespace

Json directory_lookup(const Json& input) {
  const Json empty = Json::object();
  const Json& args = input.is_object() ? input : empty;
  // A null hash counts as not sent.
  if (auto hash = args.find("hash"); hash != args.end() && !hash->is_null()) {
    return invalid_request("send the identifier itself; the server hashes it");
  }
  Json single = Json::array();
  const Json* entries = nullptr;
  // A present but null identifiers is refused here and does not fall back to the single form.
  if (auto list = args.find("identifiers"); list != args.end()) {
    if (!list->is_array()) return invalid_request("identifiers must be a list");
    if (list->empty() || list->size() > kMaxIdentifiers) return invalid_request("1 to 25 identifiers");
    entries = &*list;
  } else {
    // Absent fields become null, which entry_valid rejects, so both forms share one check.
    single.push_back(Json{{"kind", args.value("kind", Json())}, {"identifier", args.value("identifier", Json())}});
    entries = &single;
  }
  for (const Json& entry : *entries) {
    if (!entry_valid(entry)) return invalid_request(R"(each identifier is { kind: "email" | "phone", identifier })");
  }
  return core::command_failure_json(not_supported_error("directory lookup in the desktop Hub"));
}

core::Task<Json> vadu_directory_lookup(HubCall call) { co_return directory_lookup(call.input); }

}  // namespace pellacrest::app
