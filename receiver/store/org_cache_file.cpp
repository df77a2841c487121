/*
 * Keeps one JSON cache record on disk under the same limits in both directions. A write validates
 * the struct, serialises it, prepares the folder and then replaces the file; a read caps the size,
 * checks the encoding, parses, refuses explicit nulls, converts to the struct and validates that.
 * The null checks work on raw JSON, since an empty optional in the struct looks the same for null
 * and for an absent key. The label lookup goes through the same reader, so it reads the file again
 * on each call.
 */
#include "receiver/store/org_cache_file.hpp"


#include "receiver/store/receiver_store.hpp"
#include "receiver/store/secrets_forms.hpp"
#include "core/descriptors.hpp"
#include "core/ascii.hpp"
#include "core/atomic_file.hpp"
#include "core/json_read.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr RxCode invalid = "invalid_org_cache";
// Four MiB, 4194304 bytes. The reader asks for one byte more, so that a file over the cap cannot
// pass as one that just fits.
constexpr std::size_t cache_file_cap = 4 << 20;

bool at_most(std::string_view t, std::size_t max) { return core::scalar_count(t) <= max; }
// An absent text passes; the limit binds only a text that is there.
bool opt_at_most(const std::optional<std::string>& t, std::size_t max) { return !t || at_most(*t, max); }
bool between(std::string_view t, std::size_t min, std::size_t max) {
  const std::size_t n = core::scalar_count(t);
  return n >= min && n <= max;
}
// True only for a key that is present with the value null. An absent key, or an obj that is not an
// object, gives false.
bool null_member(const ordered_json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_null();
}

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An absolute address as a URL parser would take it: a scheme, and for the web schemes a host.
bool absolute_url(std::string_view url) {
  url = core::trim_white_space(url);
  const auto colon = url.find(':');
  // A colon found after position 0 also proves that the text is not empty, so url[0] is in range
  // here.
  if (colon == std::string_view::npos || colon == 0 || !alpha(url[0])) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    scheme.push_back(core::ascii_lower_char(c));
  }
  std::string_view rest = url.substr(colon + 1);
  for (char c : rest)
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return false;
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const auto end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    // User information ends at the last '@': "u@v@h:80" leaves "h:80", and the port is cut off
    // below.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A ']' marks a bracketed IPv6 host, whose own colons must not be taken for a port separator.
    // Without one, ":80" leaves an empty host and is refused.
    const std::string_view host = authority.substr(0, authority.rfind(':') == std::string_view::npos ||
                                                              authority.find(']') != std::string_view::npos
                                                          ? authority.size()
                                                          : authority.rfind(':'));
    return !host.empty();
  }
  // Other schemes need nothing after the colon, so a bare "mailto:" passes.
  return true;
}

bool link_code(std::string_view code) {
  if (code.size() != 8) return false;
  for (char c : code) {
    const bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'O';
    const bool digit = c >= '2' && c <= '9';
    if (!letter && !digit) return false;
  }
  return true;
}

// The keys avatarUrl and hours must exist, though this check lets them be null; hoursMode and
// present may be absent but not null. The typed profile is built only to test its limits and is
// then dropped.
bool org_ok(const ordered_json& org) {
  if (!org.is_object() || !org.contains("avatarUrl") || !org.contains("hours") || null_member(org, "hoursMode") ||
      null_member(org, "present"))
    return false;
  if (auto p = org.find("present"); p != org.end() && p->is_object()) {
    for (std::string_view k : {"tagline", "about", "website", "address", "phone"})
      if (null_member(*p, k)) return false;
  }
  auto profile = org_profile_from_json(org);
  if (!profile) return false;
  const OrgProfile& o = *profile;
  if (!at_most(o.name, 64) || !opt_at_most(o.avatarUrl, 2048) || !at_most(o.vk, 2048) || !at_most(o.pk, 2048) ||
      o.gen == 0 || !at_most(o.sig, 512) || !at_most(o.entry, 32))
    return false;
  if (o.hoursMode && *o.hoursMode != "soft" && *o.hoursMode != "hard") return false;
  if (o.present) {
    const OrgCachePresent& p = *o.present;
    if (!opt_at_most(p.tagline, 80) || !opt_at_most(p.about, 600) || !opt_at_most(p.address, 120) ||
        !opt_at_most(p.phone, 32) || !opt_at_most(p.website, 200))
      return false;
    if (p.website && !absolute_url(*p.website)) return false;
  }
  return true;
}

bool policy_ok(const ordered_json& policy) {
  if (!policy.is_object() || null_member(policy, "hoursMode") || null_member(policy, "reach")) return false;
  auto read = org_policy_from_json(policy);
  if (!read) return false;
  if (read->hoursMode && *read->hoursMode != "soft" && *read->hoursMode != "hard") return false;
  if (read->reach && *read->reach != "everyone" && *read->reach != "accepted" && *read->reach != "nobody")
    return false;
  // A null pause counts as no pause. An object must name "until", whatever its value, and have a
  // scope of "new" or "all".
  if (auto pause = policy.find("pause"); pause != policy.end() && !pause->is_null()) {
    if (!pause->is_object() || !pause->contains("until") || !read->pause) return false;
    if (read->pause->scope != "new" && read->pause->scope != "all") return false;
  }
  return true;
}

}  // namespace

std::expected<void, RxCode> org_cache_validate(const OrgCache& c) {
  if (c.v != 1 || !between(c.handle, 1, 64) || !id_text_with_prefix(c.bz, "bz_") || c.links.size() > 64)
    return std::unexpected(invalid);
  if (!org_ok(c.org) || !policy_ok(c.policy)) return std::unexpected(invalid);
  for (const OrgCacheLink& l : c.links) {
    // An expected count may be absent but not 0, and a code is checked only when there is one.
    if (!between(l.slug, 1, 64) || !id_text_with_prefix(l.lk, "lk_") || !opt_at_most(l.label, 40) ||
        !opt_at_most(l.template_, 24) || (l.expectedCount && *l.expectedCount == 0) || (l.code && !link_code(*l.code)))
      return std::unexpected(invalid);
  }
  return {};
}

std::optional<OrgCache> receiver_org_cache_read(const fs::path& data_dir) {
  auto read = core::read_file_close_on_exec(data_dir / org_cache_file_name, cache_file_cap + 1);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  if (text.size() > cache_file_cap || !core::is_valid_utf8(text)) return std::nullopt;
  auto parsed = core::parse_json_text(text);
  if (!parsed) return std::nullopt;
  // Only explicit nulls in the optional link fields are caught here; a wrong shape, such as a link
  // that is not an object, is left to the conversion below.
  if (auto links = parsed->find("links"); parsed->is_object() && links != parsed->end() && links->is_array()) {
    for (const ordered_json& l : *links) {
      if (!l.is_object()) continue;
      for (std::string_view k : {"label", "template", "expectedCount", "expiresAt", "code"})
        if (null_member(l, k)) return std::nullopt;
    }
  }
  auto cache = org_cache_from_json(*parsed);
  if (!cache || !org_cache_validate(*cache)) return std::nullopt;
  return std::move(*cache);
}

std::expected<void, RxCode> receiver_org_cache_write(const fs::path& data_dir, const OrgCache& cache) {
  // Checking first means that a refused cache leaves the file on disk as it was.
  if (auto ok = org_cache_validate(cache); !ok) return ok;
  std::string text;
  try {
    text = org_cache_serialize(cache);
  } catch (...) {
    // An exception from the serialiser becomes a code, so callers have only the returned result to
    // handle. Nothing on disk has been touched yet.
    return std::unexpected(RxCode("org_cache_serialize_failed"));
  }
  text.push_back('\n');
  if (auto ready = receiver_data_dir_prepare(data_dir); !ready) return ready;
  if (auto written = core::write_file_atomic(data_dir / org_cache_file_name, core::as_bytes(text)); !written)
    return std::unexpected(RxCode(written.error().code));
  return {};
}

std::optional<std::string> org_cache_link_label(const fs::path& data_dir, std::string_view slug) {
  auto cache = receiver_org_cache_read(data_dir);
  if (!cache) return std::nullopt;
  for (const OrgCacheLink& l : cache->links) {
    // The first link with the slug decides: if its label is absent or blank the answer is none,
    // even when a later link has the same slug and a label.
    if (l.slug != slug) continue;
    if (!l.label) return std::nullopt;
    const std::string_view trimmed = core::trim_white_space(*l.label);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace pellacrest::receiver
