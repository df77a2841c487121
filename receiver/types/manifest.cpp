/*
 * Walks the raw JSON of an incoming transfer in a fixed order and stops at the first broken rule,
 * whose code becomes the answer. receiver_sink_open_parse checks the outer members, then hands
 * over to the manifest check and last to the meta check. The readers at the top return views into
 * the JSON instead of copies, so those views must not outlive the payload. The document checks
 * take another path: they are read into typed entries, and a bad list is dropped without an error
 * code.
 */
#include "receiver/types/manifest.hpp"

#include <bitset>

#include "receiver/types/card.hpp"
#include "receiver/types/json_checks.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

using nlohmann::ordered_json;
using namespace checks;

namespace {

// Bounds totalBytes as well as the size of each single file, so one file may use up the whole
// allowance.
constexpr std::uint64_t kMaxBytes = 53687091200ULL;  // 50 GiB

std::unexpected<std::string> fail(std::string code) { return std::unexpected(std::move(code)); }

// Keeps the spelling of the key, so the code for a wrong kind can differ from the one for a bad
// value. A totalBytes that is text answers "invalid_totalBytes", while one above the limit answers
// "invalid_total_bytes".
std::string reader_code(std::string_view key) { return "invalid_" + std::string(key); }

// The shared member readers: a missing (where required) or wrong-kind member answers
// "invalid_" + key.
std::expected<std::string_view, std::string> req_string(const ordered_json& obj, std::string_view key) {
  const ordered_json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return fail(reader_code(key));
  // The view refers to the string inside obj; nothing is copied.
  return std::string_view(v->get_ref<const std::string&>());
}

// The result has two layers: the outer one carries an error, the inner one says whether the member
// is there. JSON null counts as present and is refused as a wrong kind.
std::expected<std::optional<std::string_view>, std::string> opt_string(const ordered_json& obj,
                                                                      std::string_view key) {
  const ordered_json* v = member(obj, key);
  if (v == nullptr) return std::optional<std::string_view>{};
  if (!v->is_string()) return fail(reader_code(key));
  return std::optional<std::string_view>(v->get_ref<const std::string&>());
}

std::expected<std::uint64_t, std::string> req_unsigned(const ordered_json& obj, std::string_view key) {
  // A missing member, text, -1 and 2.5 all end in the same reader code, since unsigned_whole gives
  // nothing for each of them.
  auto n = unsigned_whole(member(obj, key));
  if (!n) return fail(reader_code(key));
  return *n;
}

std::expected<std::optional<double>, std::string> opt_whole(const ordered_json& obj,
                                                            std::string_view key) {
  const ordered_json* v = member(obj, key);
  if (v == nullptr) return std::optional<double>{};
  auto d = whole(v);
  if (!d) return fail(reader_code(key));
  return d;
}

// The limit is inclusive. The name is the part after "invalid_" and need not be the JSON key, as
// with "link_id" for the id of a link.
CheckResult length_check(std::string_view text, std::size_t max, std::string_view name) {
  if (core::utf16_len(text) > max) return fail(reader_code(name));
  return {};
}

// An optional whole number inside [lo, hi]: wrong kind gives the reader code, out of range
// `range_code`.
CheckResult opt_whole_in(const ordered_json& obj, std::string_view key, double lo, double hi,
                         std::string_view range_code) {
  auto d = opt_whole(obj, key);
  if (!d) return fail(d.error());
  // *d tells whether the member is present and **d is its number. Both bounds are allowed values,
  // and an absent member passes.
  if (*d && (**d < lo || **d > hi)) return fail(std::string(range_code));
  return {};
}

CheckResult check_waveform(const ordered_json& w) {
  // The array test is needed besides the size test, because size() of a JSON object counts its
  // members and could also be 64.
  if (!w.is_array() || w.size() != 64) return fail("invalid_waveform");
  for (const auto& e : w) {
    // Only integer tokens: 12.0 or 1e1 is a float even though its value is whole.
    if (e.is_number_unsigned()) {
      if (e.get<std::uint64_t>() > 255) return fail("invalid_waveform");
    } else if (e.is_number_integer()) {
      // Parsed negative numbers land here, and so do values that code built from signed integers,
      // which may well be in range. That is why the range is tested instead of refusing the kind.
      if (e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255) return fail("invalid_waveform");
    } else {
      return fail("invalid_waveform");
    }
  }
  return {};
}

// A device or share that is missing or not text answers with its own reader code; text of the
// wrong form answers "invalid_origin".
CheckResult check_origin(const ordered_json& o) {
  if (!o.is_object()) return fail("invalid_origin");
  auto device = req_string(o, "device");
  if (!device) return fail(device.error());
  if (!is_prefixed_b64url22(*device, "dv_")) return fail("invalid_origin");
  auto share = req_string(o, "share");
  if (!share) return fail(share.error());
  if (!is_prefixed_crockford(*share, "sh_")) return fail("invalid_origin");
  return {};
}

// seen and sum are shared by the calls for one manifest, so the caller creates them once, before
// its loop. As indices must be below count and may not repeat, count successful calls mean that 0
// to count-1 each occur once, in whatever order: 2, 0, 1 passes for three files, while 0, 1, 1
// fails at the third.
CheckResult check_file(const ordered_json& f, std::size_t count, std::bitset<200>& seen,
                       std::uint64_t& sum) {
  if (!f.is_object()) return fail("invalid_file");
  auto i = req_unsigned(f, "i");
  if (!i) return fail(i.error());
  // The test against 199 has to come first, because bitset::test throws for a position outside its
  // 200 bits.
  if (*i > 199 || *i >= count || seen.test(*i)) return fail("invalid_file_index");
  seen.set(*i);

  auto name = req_string(f, "name");
  if (!name) return fail(name.error());
  // The limits are 1 to 255 UTF-16 units, so a character outside the basic plane uses up two of
  // them.
  if (name->empty() || core::utf16_len(*name) > 255) return fail("invalid_file_name");

  auto size = req_unsigned(f, "size");
  if (!size) return fail(size.error());
  if (*size > kMaxBytes) return fail("invalid_file_size");

  auto mime = req_string(f, "mime");
  if (!mime) return fail(mime.error());
  if (core::utf16_len(*mime) > 80) return fail("invalid_file_mime");

  if (auto seg = req_unsigned(f, "segments"); !seg) return fail(seg.error());
  // Only the kind is checked: negative numbers pass, and the value is not held against a clock.
  if (auto lm = opt_whole(f, "lastModified"); !lm) return fail(lm.error());
  // Both limits are inclusive and, going by the keys, in milliseconds: 300000 is 5 minutes and
  // 86400000 is 24 hours. Zero is refused, so an unknown length has to be left out.
  if (auto r = opt_whole_in(f, "durationMs", 1, 300000, "invalid_duration_ms"); !r) return r;
  if (auto r = opt_whole_in(f, "mediaMs", 1, 86400000, "invalid_media_ms"); !r) return r;
  // A dimension breaks alike by kind or by range.
  for (std::string_view key : {"width", "height"}) {
    const ordered_json* v = member(f, key);
    if (v == nullptr) continue;
    auto d = whole(v);
    // A width of 0, 12.5 or "640" thus answers "invalid_width" in each case, so opt_whole_in with
    // its separate range code is not used here.
    if (!d || *d < 1 || *d > 16384) return fail(reader_code(key));
  }
  // Tests for wrap-around before adding, since unsigned overflow would go unnoticed afterwards.
  // Under the present limits the sum stays at or below 200 x 53687091200 = 10737418240000, so the
  // test matters once those limits are raised.
  if (sum > UINT64_MAX - *size) return fail("invalid_total_bytes");
  sum += *size;
  return {};
}

}  // namespace

// The order of the checks is visible to callers: a manifest with several faults reports the first
// one in this order. Members that no check names are ignored.
CheckResult receiver_manifest_parse(const ordered_json& m) {
  if (!m.is_object()) return fail("invalid_manifest");

  auto t = req_string(m, "t");
  if (!t) return fail(t.error());
  if (*t != "xfer.offer") return fail("invalid_manifest_type");

  auto xfer = req_string(m, "xfer");
  if (!xfer) return fail(xfer.error());
  if (!is_prefixed_crockford(*xfer, "xf_")) return fail("invalid_xfer");

  auto attempt = req_unsigned(m, "attempt");
  if (!attempt) return fail(attempt.error());
  if (*attempt > 64) return fail("invalid_attempt");

  auto salt = req_string(m, "salt");
  if (!salt) return fail(salt.error());
  // 43 characters is the length of 32 bytes in base64url without padding. A trailing "=" is
  // refused, as it is not in the alphabet.
  if (salt->size() != 43 || !is_b64url_text(*salt)) return fail("invalid_salt");

  auto kind = req_string(m, "kind");
  if (!kind) return fail(kind.error());
  if (!is_one_of(*kind, {"file", "voice", "photo", "video", "avatar", "status"}))
    return fail("invalid_kind");

  auto total = req_unsigned(m, "totalBytes");
  if (!total) return fail(total.error());
  // unsigned_whole turns 2^64 into UINT64_MAX, and this limit then refuses it.
  if (*total > kMaxBytes) return fail("invalid_total_bytes");

  auto caption = opt_string(m, "caption");
  if (!caption) return fail(caption.error());
  // *caption says whether there is one and **caption is the text. An empty caption passes, as
  // there is no lower bound.
  if (*caption)
    if (auto r = length_check(**caption, 500, "caption"); !r) return r;

  // An explicit null is a present member, so it goes to card_validate like any other value.
  if (const ordered_json* card = member(m, "card"))
    if (auto r = card_validate(*card); !r) return r;

  // Any whole number is accepted, even one in the past; only the kind is tested.
  if (auto r = opt_whole(m, "expiresAt"); !r) return fail(r.error());

  auto reply = opt_string(m, "replyTo");
  if (!reply) return fail(reply.error());
  // Either id form will do, "ms_" or "xf_" followed by a Crockford id. The code is refused only
  // when both tests fail.
  if (*reply && !is_prefixed_crockford(**reply, "ms_") && !is_prefixed_crockford(**reply, "xf_"))
    return fail("invalid_reply_to");

  if (const ordered_json* p = member(m, "preview")) {
    if (!p->is_string()) return fail("invalid_preview");
    const auto& s = p->get_ref<const std::string&>();
    // size() counts bytes, which equals characters here because the alphabet is ASCII. The length
    // test comes first so that an overlong text is not scanned, and an empty preview is refused by
    // is_b64url_text.
    if (s.size() > 8192 || !is_b64url_text(s)) return fail("invalid_preview");
  }

  if (const ordered_json* w = member(m, "waveform"))
    if (auto r = check_waveform(*w); !r) return r;

  if (const ordered_json* o = member(m, "origin"))
    if (auto r = check_origin(*o); !r) return r;

  const ordered_json* files = member(m, "files");
  if (files == nullptr || !files->is_array()) return fail("invalid_files");
  // The limit of 200 belongs with the bitset<200> below and with the index test against 199 in
  // check_file; the three must change together.
  if (files->empty() || files->size() > 200) return fail("invalid_file_count");

  std::bitset<200> seen;
  std::uint64_t sum = 0;
  for (const auto& f : *files)
    if (auto r = check_file(f, files->size(), seen, sum); !r) return r;
  // Runs after the loop, as only then is the sum complete. Files of 100 and 150 bytes under a
  // totalBytes of 300 give 250 and are refused, although each file is fine by itself.
  if (sum != *total) return fail("inconsistent_manifest");
  return {};
}

// Nothing inside meta is required at this level, so an empty object passes. Once a room is given,
// however, both its id and its name must be there.
CheckResult receiver_meta_parse(const ordered_json& meta) {
  if (!meta.is_object()) return fail("invalid_meta");

  for (std::string_view key : {"session", "reqId", "entry"}) {
    auto s = opt_string(meta, key);
    if (!s) return fail(s.error());
    if (*s)
      if (auto r = length_check(**s, 64, key); !r) return r;
  }

  if (const ordered_json* link = member(meta, "link")) {
    if (!link->is_object()) return fail("invalid_link");
    auto id = opt_string(*link, "id");
    if (!id) return fail(id.error());
    // The kind and the length of a nested member answer differently: an id that is a number gives
    // "invalid_id", one of 65 units gives "invalid_link_id".
    if (*id)
      if (auto r = length_check(**id, 64, "link_id"); !r) return r;
    auto label = opt_string(*link, "label");
    if (!label) return fail(label.error());
    if (*label)
      if (auto r = length_check(**label, 80, "link_label"); !r) return r;
  }

  if (const ordered_json* room = member(meta, "room")) {
    if (!room->is_object()) return fail("invalid_room");
    // Required, unlike the id of a link above, though an empty text is accepted.
    auto id = req_string(*room, "id");
    if (!id) return fail(id.error());
    if (auto r = length_check(*id, 64, "room_id"); !r) return r;
    auto name = req_string(*room, "name");
    if (!name) return fail(name.error());
    if (auto r = length_check(*name, 64, "room_name"); !r) return r;
  }

  if (const ordered_json* sender = member(meta, "sender")) {
    if (!sender->is_object()) return fail("invalid_sender");
    static constexpr std::pair<std::string_view, std::size_t> kLimits[] = {
        {"device", 64}, {"name", 64}, {"pf", 64}, {"form", 32}, {"verified", 32}};
    for (const auto& [key, max] : kLimits) {
      auto s = opt_string(*sender, key);
      if (!s) return fail(s.error());
      // Too long a sender name gives "invalid_sender_name", while one that is not text gives
      // "invalid_name" from the reader.
      if (*s && core::utf16_len(**s) > max) return fail("invalid_sender_" + std::string(key));
    }
  }

  // Tests only that the card is an object; the card grammar is applied to the card in the
  // manifest.
  if (const ordered_json* card = member(meta, "card"); card != nullptr && !card->is_object())
    return fail("invalid_card");
  return {};
}

CheckResult receiver_sink_open_parse(const ordered_json& payload) {
  if (!payload.is_object()) return fail("invalid_sink_open");

  auto v = whole(member(payload, "v"));
  // 1 and 1.0 are both taken as version 1, since whole() compares values and not the way the
  // number was written.
  if (!v || *v != 1) return fail("invalid_version");

  auto xfer = req_string(payload, "xfer");
  if (!xfer) return fail("invalid_xfer");
  // Has a code of its own, so a caller can tell a bad length here from "invalid_xfer", which the
  // manifest check also uses for its own member.
  if (xfer->empty() || core::utf16_len(*xfer) > 64) return fail("invalid_outer_xfer");

  const ordered_json* dir = member(payload, "dir");
  if (dir == nullptr || !dir->is_string()) return fail("invalid_dir");
  const auto& d = dir->get_ref<const std::string&>();
  if (d.empty() || core::utf16_len(d) > 1024) return fail("invalid_dir");

  // A missing manifest is refused here with the same code that receiver_manifest_parse gives for
  // one that is not an object.
  const ordered_json* manifest = member(payload, "manifest");
  if (manifest == nullptr) return fail("invalid_manifest");
  if (auto r = receiver_manifest_parse(*manifest); !r) return r;

  const ordered_json* meta = member(payload, "meta");
  if (meta == nullptr) return fail("invalid_meta");
  return receiver_meta_parse(*meta);
}

// An absent list, an unreadable one and one with a single bad entry give the same empty result, so
// the caller cannot tell them apart. An empty list is kept as an empty list.
std::optional<std::vector<DocWireEntryDto>> doc_checks_filter(const ordered_json* docs) {
  if (docs == nullptr) return std::nullopt;
  auto list = core::read_json_value<std::vector<DocWireEntryDto>>(*docs);
  if (!list || list->size() > 200) return std::nullopt;
  for (const auto& e : *list) {
    // Entry numbers follow the same range as file indices, 0 to 199. The level is required, and
    // the members tested below count only when present.
    if (e.f > 199 || !is_doc_level(e.lv)) return std::nullopt;
    if (e.ty && !is_doc_type(*e.ty)) return std::nullopt;
    if (e.m && !is_mrz_result(*e.m)) return std::nullopt;
    if (e.slot && !is_slot(*e.slot)) return std::nullopt;
    if (e.pg && *e.pg > 9999) return std::nullopt;
    if (e.c) {
      // Up to six codes are allowed per entry. Repeated codes are not looked for, and an empty
      // list passes.
      if (e.c->size() > 6) return std::nullopt;
      for (const auto& code : *e.c)
        if (!is_problem_code(code)) return std::nullopt;
    }
  }
  // Moves the vector out of its wrapper, so the entries are not copied.
  return std::move(*list);
}

SidecarChecksDto doc_checks_to_sidecar(const DocWireEntryDto& e) {
  SidecarChecksDto c;
  c.v = 1;
  c.type = e.ty;
  c.slot = e.slot;
  c.level = e.lv;
  // An entry without codes gets an empty list, so the sidecar does not tell "no codes" from "codes
  // not given". The other optional members are carried over unset.
  c.codes = e.c.value_or(std::vector<std::string>{});
  c.mrz = e.m;
  c.pages = e.pg;
  return c;
}

}  // namespace pellacrest::receiver
