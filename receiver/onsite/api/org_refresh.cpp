/*
 * Keeps the organisation cache current by fetching its card and the cards of the configured links
 * over HTTP. onsite_org_step decides by the cache's age whether to fetch, org_card_refresh sends
 * the requests and builds a new cache through org_cache_from_card, and the step hands back the new
 * cache, the old one or an error text. org_view_replace then puts a given cache into the shared
 * view under that view's lock. Ages are measured in milliseconds against the `now` in the inputs.
 */
#include "receiver/onsite/api/org_refresh.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "receiver/answers.hpp"
#include "receiver/pairing/http/service_http.hpp"
#include "receiver/store/org_cache_file.hpp"
#include "receiver/system/system_ops.hpp"

namespace pellacrest::receiver {

namespace {

using Json = nlohmann::ordered_json;

// A member of another type reads as absent, so callers handle both cases alike.
std::optional<std::string> text_at(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty text counts as none.
std::optional<std::string> nonempty_text_at(const Json& object, const char* key) {
  auto text = text_at(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The text `link` is the one member a link card must have; without it the caller falls back to its
// earlier copy.
std::optional<OrgCacheLink> link_from_card(const Json& answer, const LinkEntryConfig& configured) {
  if (!answer.is_object()) return std::nullopt;
  auto lk = text_at(answer, "link");
  if (!lk) return std::nullopt;
  OrgCacheLink link;
  link.slug = configured.slug;
  link.lk = std::move(*lk);
  link.label = nonempty_text_at(answer, "label");
  // A label from the service wins; the configured one fills in when the service sends none or an
  // empty one.
  if (!link.label && configured.label && !configured.label->empty()) link.label = configured.label;
  link.template_ = nonempty_text_at(answer, "template");
  // The unsigned test passes over a negative count, which the conversion would otherwise wrap to a
  // huge one.
  if (auto it = answer.find("expectedCount"); it != answer.end() && it->is_number_unsigned())
    link.expectedCount = it->get<std::uint64_t>();
  if (auto it = answer.find("expiresAt"); it != answer.end() && it->is_number_integer())
    link.expiresAt = it->get<std::int64_t>();
  link.code = text_at(answer, "code");
  return link;
}

}  // namespace

std::optional<core::Bytes> base64url_decode(std::string_view text) {
  // The strict reader also wants the spare bits zero; clear them so only the alphabet and the
  // length decide.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string cleared(text);
  if (!cleared.empty() && cleared.size() % 4 != 0) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::size_t at = kAlphabet.find(cleared.back());
    if (at == std::string_view::npos) return std::nullopt;
    // Two last characters carry 12 bits for one byte, leaving 4 spare; three carry 18 for two
    // bytes, leaving 2. In "QR", R is 17, and 17 & ~15 = 16 is Q, so it is read as "QQ", the byte
    // 0x41.
    const unsigned spare = cleared.size() % 4 == 2 ? 0x0F : 0x03;
    cleared.back() = kAlphabet[at & ~spare];
  }
  return core::base64url_decode_strict(cleared);
}

std::string org_card_url(std::string_view api_base, std::string_view handle, std::optional<std::string_view> slug) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  std::string url = std::string(api_base) + "/p/b/" + percent_encode(handle);
  if (slug) url += "/" + percent_encode(*slug);
  return url;
}

// Needs kind "business", the texts vk, pk and sig, an integer gen and a vk that decodes. Other
// members fall back to a default, null or absence.
std::optional<OrgCache> org_cache_from_card(const Json& card, std::string_view handle, std::int64_t now) {
  if (!card.is_object() || text_at(card, "kind") != std::optional<std::string>("business")) return std::nullopt;
  auto vk = text_at(card, "vk");
  auto pk = text_at(card, "pk");
  auto sig = text_at(card, "sig");
  auto gen = card.find("gen");
  if (!vk || !pk || !sig || gen == card.end() || !gen->is_number_integer()) return std::nullopt;
  auto vk_bytes = base64url_decode(*vk);
  if (!vk_bytes) return std::nullopt;

  OrgCache cache;
  cache.handle = std::string(handle);
  // Hashes the decoded bytes, not the text, so two spellings of vk that differ in spare bits give
  // the same bz.
  cache.bz = "bz_" + onsite_hash_id(*vk_bytes);
  // A negative time becomes 0 first; converted directly it would turn into a huge unsigned one.
  cache.fetchedAt = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  Json accepts = Json::object();
  if (auto it = card.find("accepts"); it != card.end() && it->is_object())
    for (const auto& [key, value] : it->items()) accepts[key] = value;
  const Json hours = card.contains("hours") ? card["hours"] : Json(nullptr);
  const auto hours_mode = text_at(card, "hoursMode");

  Json org = Json::object();
  org["name"] = text_at(card, "name").value_or(std::string(handle));
  const auto avatar = text_at(card, "avatarUrl");
  org["avatarUrl"] = avatar ? Json(*avatar) : Json(nullptr);
  org["vk"] = *vk;
  org["pk"] = *pk;
  org["gen"] = *gen;
  org["sig"] = *sig;
  org["entry"] = text_at(card, "entry").value_or("front");
  org["accepts"] = accepts;
  org["hours"] = hours;
  if (hours_mode) org["hoursMode"] = *hours_mode;
  if (auto it = card.find("present"); it != card.end() && !it->is_null()) org["present"] = *it;
  cache.org = std::move(org);

  // The policy repeats the card's accepts, hours and mode; reach and pause are not set here.
  Json policy = Json::object();
  policy["accepts"] = accepts;
  policy["hours"] = hours;
  if (hours_mode) policy["hoursMode"] = *hours_mode;
  cache.policy = std::move(policy);
  return cache;
}

// Requests run one after another. The inputs are taken by value and live in the coroutine, but the
// client is a reference and must outlive the task.
core::Task<std::optional<OrgCache>> org_card_refresh(ServiceHttpClient& client, OrgRefreshInputs inputs) {
  std::string card_url = org_card_url(inputs.api_base, inputs.handle);
  auto card = co_await receiver_http_send_json(client, std::move(card_url));
  if (!card) co_return std::nullopt;
  auto cache = org_cache_from_card(*card, inputs.handle, inputs.now);
  if (!cache) co_return std::nullopt;
  for (const LinkEntryConfig& configured : inputs.links) {
    std::string link_url = org_card_url(inputs.api_base, inputs.handle, configured.slug);
    auto answer = co_await receiver_http_send_json(client, std::move(link_url));
    std::optional<OrgCacheLink> link;
    if (answer) link = link_from_card(*answer, configured);
    // A failed request and an answer without `link` are treated alike: the earlier cache's copy of
    // that link is kept. With no such copy the link is left out and the others go on.
    if (!link && inputs.cache) {
      auto& old = inputs.cache->links;
      auto it = std::find_if(old.begin(), old.end(), [&](const OrgCacheLink& l) { return l.slug == configured.slug; });
      if (it != old.end()) link = *it;
    }
    if (link) cache->links.push_back(std::move(*link));
  }
  // A card the file would refuse must not replace a good cache in memory either.
  if (!org_cache_validate(*cache)) co_return std::nullopt;
  co_return cache;
}

core::Task<OrgStepResult> onsite_org_step(ServiceHttpClient& client, OrgStepInputs inputs) {
  OrgStepResult result;
  // Unpaired ends the step before any request, even when a cache is at hand.
  if (!inputs.business_paired) {
    result.cache = std::unexpected(std::string("needs_pairing"));
    co_return result;
  }
  // A fetchedAt later than now, as after the clock was set back, counts as age 0 rather than a
  // negative age.
  auto age_of = [&](const OrgCache& cache) {
    return std::max<std::int64_t>(0, inputs.now - static_cast<std::int64_t>(cache.fetchedAt));
  };
  // The paired handle comes before the cache's. With neither there is nothing to ask for, and the
  // step ends in "needs_cache".
  std::string handle = inputs.paired_handle.value_or(inputs.cache ? inputs.cache->handle : std::string());
  if (!handle.empty() && (!inputs.cache || age_of(*inputs.cache) > kOrgRefreshAgeMs)) {
    // The cache is copied, not moved like the handle and links, because the step still needs the
    // old one when the refresh fails.
    OrgRefreshInputs refresh{inputs.api_base, std::move(handle), std::move(inputs.links), inputs.cache, inputs.now};
    if (auto fresh = co_await org_card_refresh(client, std::move(refresh))) {
      inputs.cache = std::move(fresh);
      result.refreshed = true;
    }
  }
  if (!inputs.cache) {
    result.cache = std::unexpected(std::string("needs_cache"));
  } else if (age_of(*inputs.cache) > kOrgStaleAgeMs) {
    result.cache = std::unexpected(std::string("stale_cache"));
  } else {
    result.cache = std::move(*inputs.cache);
  }
  co_return result;
}

// The view is overwritten while the lock is held, so a reader that takes the lock finds the old
// one or the new one, not a mixture. With no view, or a lock that cannot be taken, nothing
// changes.
void org_view_replace(const SharedOrgView& view, const OrgCache& cache) {
  if (!view) return;
  if (auto guard = view->lock()) **guard = org_view_from_cache(cache);
}

}  // namespace pellacrest::receiver
