/*
 * Turns the receiver's settings into JSON text and back, and holds the limits both directions rely
 * on. Reading starts from a DesktopConfig with its default values, overwrites the members found in
 * the text and finishes with the same validation that callers can run on a record of their own.
 * The first breach ends the read with "invalid_config", so a caller gets a complete record or
 * none. Writing does not validate, so a record should be validated before it is serialised.
 */
#include "receiver/store/desktop_config.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "receiver/keys/identity.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

using nlohmann::ordered_json;

namespace {

constexpr RxCode invalid_config = "invalid_config";

// A language added here passes both validation and reading. The array size is written out and has
// to grow with the list.
constexpr std::array<std::string_view, 16> languages = {"auto", "en", "ar", "de", "es", "fr", "he", "it",
                                                        "ja",   "ko", "nl", "pl", "pt-BR", "ro", "tr", "zh"};

// Both ends are inclusive, and the count is of Unicode scalar values, not bytes: "é" as a single
// code point counts 1 though it takes two bytes in UTF-8.
bool chars_between(std::string_view text, std::size_t min, std::size_t max) {
  const std::size_t n = core::scalar_count(text);
  return n >= min && n <= max;
}
bool opt_at_most(const std::optional<std::string>& text, std::size_t max) {
  return !text || core::scalar_count(*text) <= max;
}

// Null means the key is absent; a key holding JSON null gives a valid pointer to a null value, and
// the callers treat the two differently. The pointer refers into `object` and must not outlive it.
const ordered_json* member(const ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A required text of 1..max characters.
std::expected<std::string, RxCode> required_text(const ordered_json& object, std::string_view key,
                                                 std::size_t max) {
  const ordered_json* m = member(object, key);
  if (m == nullptr || !m->is_string()) return std::unexpected(invalid_config);
  std::string text = m->get<std::string>();
  if (!chars_between(text, 1, max)) return std::unexpected(invalid_config);
  return text;
}

// A whole, finite, non-negative number up to 2^63; 2^63 itself reads as the largest i64.
std::expected<std::uint64_t, RxCode> last_check_at(const ordered_json& value) {
  constexpr std::uint64_t i64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  constexpr std::uint64_t two_63 = i64_max + 1;
  // The unsigned test has to come first, because the library also counts unsigned numbers as
  // integers; 2^63 read as a signed value would turn negative and be refused.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > two_63) return std::unexpected(invalid_config);
    // 2^63 is one more than the largest i64, so it is lowered by one to keep the result within
    // signed range.
    return u == two_63 ? i64_max : u;
  }
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i < 0) return std::unexpected(invalid_config);
    return static_cast<std::uint64_t>(i);
  }
  // Accepts whole numbers written in float form: 1.7e12 reads as 1700000000000, while 1.5 and -1.0
  // are refused.
  if (value.is_number_float()) {
    const double f = value.get<double>();
    if (!std::isfinite(f) || f != std::trunc(f) || f < 0 || f > 9223372036854775808.0)
      return std::unexpected(invalid_config);
    // 2^63 is exact as a double but the largest i64 is not, so the comparison uses 2^63. Values
    // that reach the cast are below it and convert exactly.
    return f >= 9223372036854775808.0 ? i64_max : static_cast<std::uint64_t>(f);
  }
  return std::unexpected(invalid_config);
}

}  // namespace

bool config_language_supported(std::string_view language) {
  for (std::string_view l : languages)
    if (l == language) return true;
  return false;
}

// Sets only the two texts that have no usable default in the struct. The folder is taken as given;
// an empty one would fail validation.
DesktopConfig desktop_config_default(std::string save_folder) {
  DesktopConfig c;
  c.device_name = std::string(receiver_default_device_name());
  c.save_folder = std::move(save_folder);
  return c;
}

// Gathers the result in `ok`, so one failed rule makes the later ones moot and the caller does not
// learn which it was. Optional texts may be empty when set, whereas device name, save folder and
// link slug need at least one character.
std::expected<void, RxCode> desktop_config_validate(const DesktopConfig& c) {
  bool ok = c.v == 1 && chars_between(c.device_name, 1, 64) && chars_between(c.save_folder, 1, 2048) &&
            config_language_supported(c.language);
  if (ok && c.paired) {
    const PairedConfig& p = *c.paired;
    ok = (p.mode == "business" || p.mode == "personal") && opt_at_most(p.receiver_id, 64) &&
         opt_at_most(p.org, 64) && opt_at_most(p.handle, 64) && opt_at_most(p.claim_code, 16);
  }
  // At most 32 links, the same limit the reader applies before it builds the list.
  ok = ok && c.onsite.links.size() <= 32;
  for (const LinkEntryConfig& l : c.onsite.links)
    ok = ok && chars_between(l.slug, 1, 64) && opt_at_most(l.label, 40);
  ok = ok && opt_at_most(c.onsite.address, 64) && opt_at_most(c.update.dismissed_version, 32) &&
       opt_at_most(c.print.printer, 256);
  if (!ok) return std::unexpected(invalid_config);
  return {};
}

// The JSON type keeps insertion order, so the order of these statements is the order of members in
// the file.
std::string desktop_config_serialize(const DesktopConfig& c) {
  ordered_json j = ordered_json::object();
  j["v"] = c.v;
  j["deviceName"] = c.device_name;
  j["saveFolder"] = c.save_folder;
  if (c.paired) {
    ordered_json p = ordered_json::object();
    p["mode"] = c.paired->mode;
    core::put_opt(p, "receiverId", c.paired->receiver_id);
    core::put_opt(p, "org", c.paired->org);
    core::put_opt(p, "handle", c.paired->handle);
    core::put_opt(p, "claimCode", c.paired->claim_code);
    j["paired"] = std::move(p);
  } else {
    j["paired"] = nullptr;
  }
  ordered_json onsite = ordered_json::object();
  onsite["enabled"] = c.onsite.enabled;
  onsite["links"] = ordered_json::array();
  for (const LinkEntryConfig& l : c.onsite.links) {
    ordered_json e = ordered_json::object();
    e["slug"] = l.slug;
    // An unset label has to be left out rather than written as null, because the reader refuses
    // null for optional texts. The same holds for the other members written through put_opt.
    core::put_opt(e, "label", l.label);
    onsite["links"].push_back(std::move(e));
  }
  core::put_opt(onsite, "address", c.onsite.address);
  j["onsite"] = std::move(onsite);
  ordered_json update = ordered_json::object();
  update["lastCheckAt"] = c.update.last_check_at;
  core::put_opt(update, "dismissedVersion", c.update.dismissed_version);
  j["update"] = std::move(update);
  j["autostart"] = c.autostart;
  ordered_json print = ordered_json::object();
  print["enabled"] = c.print.enabled;
  print["silent"] = c.print.silent;
  // Null is fine here since the reader tests for it before reading the printer as text.
  print["printer"] = c.print.printer ? ordered_json(*c.print.printer) : ordered_json(nullptr);
  j["print"] = std::move(print);
  j["language"] = c.language;
  return core::json_write_indented(j);
}

// Only a real JSON boolean passes: 0, 1, "true" and null are errors, not false.
std::expected<bool, RxCode> json_opt_bool_member(const ordered_json& object, std::string_view key) {
  const ordered_json* m = member(object, key);
  if (m == nullptr) return false;
  if (!m->is_boolean()) return std::unexpected(invalid_config);
  return m->get<bool>();
}

// Only the upper limit is checked, so an empty text is accepted and comes back as a set, empty
// value.
std::expected<std::optional<std::string>, RxCode> json_opt_text_member_max(const ordered_json& object,
                                                                           std::string_view key,
                                                                           std::size_t max) {
  const ordered_json* m = member(object, key);
  if (m == nullptr) return std::optional<std::string>();
  if (!m->is_string()) return std::unexpected(invalid_config);
  std::string text = m->get<std::string>();
  if (core::scalar_count(text) > max) return std::unexpected(invalid_config);
  return std::optional<std::string>(std::move(text));
}

// Absent, wrong type, empty and too long all give the same none, so use it where the caller need
// not tell a bad member from a missing one.
std::optional<std::string> json_text_member_range(const ordered_json& object, std::string_view key,
                                                  std::size_t max) {
  const ordered_json* m = member(object, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  std::string text = m->get<std::string>();
  if (!chars_between(text, 1, max)) return std::nullopt;
  return text;
}

std::expected<DesktopConfig, RxCode> desktop_config_read(std::string_view text) {
  auto parsed = core::parse_json_text(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(invalid_config);
  const ordered_json& root = *parsed;
  DesktopConfig c;

  const ordered_json* v = member(root, "v");
  // Comparing as double lets both 1 and 1.0 pass; the text "1" and the boolean true fail the
  // number test.
  if (v == nullptr || !v->is_number() || v->get<double>() != 1.0) return std::unexpected(invalid_config);
  c.v = 1;

  // Only a missing name gets the default. One that is present but empty, too long or not text
  // fails the whole read.
  if (member(root, "deviceName") == nullptr) {
    c.device_name = std::string(receiver_default_device_name());
  } else {
    auto name = required_text(root, "deviceName", 64);
    if (!name) return std::unexpected(name.error());
    c.device_name = std::move(*name);
  }
  // The one setting besides "v" that must be in the file, since there is no default folder to fall
  // back on.
  auto folder = required_text(root, "saveFolder", 2048);
  if (!folder) return std::unexpected(folder.error());
  c.save_folder = std::move(*folder);

  // Absent and null both mean not paired, matching the null the writer puts there.
  if (const ordered_json* p = member(root, "paired"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) return std::unexpected(invalid_config);
    PairedConfig pc;
    auto mode = required_text(*p, "mode", 64);
    if (!mode || (*mode != "business" && *mode != "personal")) return std::unexpected(invalid_config);
    pc.mode = std::move(*mode);
    // Each row ties a key and its limit to the field it fills. The pointers refer into `pc`, so
    // `pc` may be moved into the config only after the loop.
    struct Opt { const char* key; std::size_t max; std::optional<std::string>* out; };
    for (const Opt& o : {Opt{"receiverId", 64, &pc.receiver_id}, Opt{"org", 64, &pc.org},
                         Opt{"handle", 64, &pc.handle}, Opt{"claimCode", 16, &pc.claim_code}}) {
      auto t = json_opt_text_member_max(*p, o.key, o.max);
      if (!t) return std::unexpected(t.error());
      *o.out = std::move(*t);
    }
    c.paired = std::move(pc);
  }

  // Unlike "paired", a null here is an error; the section must be an object or be absent, in which
  // case its defaults stay.
  if (const ordered_json* o = member(root, "onsite"); o != nullptr) {
    if (!o->is_object()) return std::unexpected(invalid_config);
    if (const ordered_json* links = member(*o, "links"); links != nullptr) {
      // The count is checked before the loop, so an oversized list is refused without reading its
      // entries.
      if (!links->is_array() || links->size() > 32) return std::unexpected(invalid_config);
      for (const ordered_json& e : *links) {
        if (!e.is_object()) return std::unexpected(invalid_config);
        LinkEntryConfig link;
        auto slug = required_text(e, "slug", 64);
        if (!slug) return std::unexpected(slug.error());
        link.slug = std::move(*slug);
        auto label = json_opt_text_member_max(e, "label", 40);
        if (!label) return std::unexpected(label.error());
        link.label = std::move(*label);
        c.onsite.links.push_back(std::move(link));
      }
    }
    auto enabled = json_opt_bool_member(*o, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    c.onsite.enabled = *enabled;
    auto address = json_opt_text_member_max(*o, "address", 64);
    if (!address) return std::unexpected(address.error());
    c.onsite.address = std::move(*address);
  }

  if (const ordered_json* u = member(root, "update"); u != nullptr) {
    if (!u->is_object()) return std::unexpected(invalid_config);
    // When absent, the time stays 0 from the struct's default.
    if (const ordered_json* at = member(*u, "lastCheckAt"); at != nullptr) {
      auto value = last_check_at(*at);
      if (!value) return std::unexpected(value.error());
      c.update.last_check_at = *value;
    }
    auto dismissed = json_opt_text_member_max(*u, "dismissedVersion", 32);
    if (!dismissed) return std::unexpected(dismissed.error());
    c.update.dismissed_version = std::move(*dismissed);
  }

  if (const ordered_json* p = member(root, "print"); p != nullptr) {
    if (!p->is_object()) return std::unexpected(invalid_config);
    // A null printer has to be skipped here, because the text reader below would reject it; the
    // field then stays unset.
    if (const ordered_json* printer = member(*p, "printer"); printer != nullptr && !printer->is_null()) {
      auto name = json_opt_text_member_max(*p, "printer", 256);
      if (!name) return std::unexpected(name.error());
      c.print.printer = std::move(*name);
    }
    auto enabled = json_opt_bool_member(*p, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto silent = json_opt_bool_member(*p, "silent");
    if (!silent) return std::unexpected(silent.error());
    c.print.enabled = *enabled;
    c.print.silent = *silent;
  }

  // The one lenient member: a wrong type or an unknown language leaves "auto" in place instead of
  // failing the read, so a file naming a language outside the list still loads.
  if (const ordered_json* l = member(root, "language"); l != nullptr && l->is_string() &&
                                                        config_language_supported(l->get<std::string>())) {
    c.language = l->get<std::string>();
  }
  auto autostart = json_opt_bool_member(root, "autostart");
  if (!autostart) return std::unexpected(autostart.error());
  c.autostart = *autostart;

  // Repeats the length limits used above, so a limit has to change in both places: raising the
  // device name to 80 in the reader alone would still fail here. It also covers the default device
  // name, which no earlier step measured.
  if (auto ok = desktop_config_validate(c); !ok) return std::unexpected(ok.error());
  return c;
}

}  // namespace pellacrest::receiver
