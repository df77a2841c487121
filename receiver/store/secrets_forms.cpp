/*
 * Converts the receiver's secrets between JSON text and checked records. Field tables drive the
 * reading, while a hand-written compact writer produces the text, so the two must use the same key
 * names. Reading tries the current form first and then an older form without identity, for which a
 * new identity is generated. Loading and writing both pass through the same validator, so a record
 * that breaks its rules is refused in either direction.
 */
#include "receiver/store/secrets_forms.hpp"

#include <fmt/format.h>

#include "receiver/keys/identity.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json_write.hpp"
#include "core/secret.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

using nlohmann::ordered_json;

// Clearing alone would set the length to zero and leave the characters in memory, so they are
// overwritten first.
void SecretText::wipe() noexcept {
  core::secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(value_.data()), value_.size()));
  value_.clear();
}

// The table is built at the first call and shared after that. A key renamed here must be renamed
// in the writer below as well, or written files can no longer be read.
const core::JsonRecord<HybridSecretDto>& HybridSecretDto::json_record() {
  static const auto r = core::record<HybridSecretDto>(
      "HybridSecretDto", core::required("s", &HybridSecretDto::s),
      core::required("x25519", &HybridSecretDto::x25519), core::required("mlkem", &HybridSecretDto::mlkem));
  return r;
}

const core::JsonRecord<SealingKeysDto>& SealingKeysDto::json_record() {
  static const auto r = core::record<SealingKeysDto>(
      "SealingKeysDto", core::required("s", &SealingKeysDto::s),
      core::required("publicKey", &SealingKeysDto::public_key),
      core::required("secret", &SealingKeysDto::secret));
  return r;
}

const core::JsonRecord<StoredIdentity>& StoredIdentity::json_record() {
  static const auto r = core::record<StoredIdentity>(
      "StoredIdentity", core::required("deviceId", &StoredIdentity::device_id),
      core::required("sigPkB64u", &StoredIdentity::sig_pk_b64u),
      core::required("sigPkcs8B64u", &StoredIdentity::sig_pkcs8_b64u),
      core::required("pf", &StoredIdentity::pf), core::required("sealing", &StoredIdentity::sealing));
  return r;
}

const core::JsonRecord<InboxDto>& InboxDto::json_record() {
  static const auto r = core::record<InboxDto>("InboxDto", core::required("bz", &InboxDto::bz),
                                               core::required("gen", &InboxDto::gen),
                                               core::required("keys", &InboxDto::keys));
  return r;
}

// The table settles names and presence only. That a role is "guest" or "host" is checked in
// secrets_parts_validate.
const core::JsonRecord<StoredPairSecret>& StoredPairSecret::json_record() {
  static const auto r = core::record<StoredPairSecret>(
      "StoredPairSecret", core::required("pairId", &StoredPairSecret::pair_id),
      core::required("secret", &StoredPairSecret::secret), core::optional("device", &StoredPairSecret::device),
      core::optional("role", &StoredPairSecret::role), core::optional("guest", &StoredPairSecret::guest),
      core::optional("guestPk", &StoredPairSecret::guest_pk),
      core::optional("guestIpk", &StoredPairSecret::guest_ipk));
  return r;
}

const core::JsonRecord<RoomRefDto>& RoomRefDto::json_record() {
  static const auto r = core::record<RoomRefDto>(
      "RoomRefDto", core::required("id", &RoomRefDto::id), core::optional("name", &RoomRefDto::name),
      core::required("secret", &RoomRefDto::secret), core::required("generation", &RoomRefDto::generation),
      core::optional("entry", &RoomRefDto::entry));
  return r;
}

// A missing room list reads as an empty one, although the writer puts the array out even when it
// is empty.
const core::JsonRecord<StoredSecrets>& StoredSecrets::json_record() {
  static const auto r = core::record<StoredSecrets>(
      "StoredSecrets", core::required("v", &StoredSecrets::v), core::required("identity", &StoredSecrets::identity),
      core::optional("deviceToken", &StoredSecrets::device_token), core::optional("inbox", &StoredSecrets::inbox),
      core::optional("pair", &StoredSecrets::pair), core::defaulted("rooms", &StoredSecrets::rooms));
  return r;
}

// The older form has neither identity nor inbox, which is why loading it has to generate an
// identity.
const core::JsonRecord<LegacySecretsPayload>& LegacySecretsPayload::json_record() {
  static const auto r = core::record<LegacySecretsPayload>(
      "LegacySecretsPayload", core::required("v", &LegacySecretsPayload::v),
      core::optional("deviceToken", &LegacySecretsPayload::device_token),
      core::optional("pair", &LegacySecretsPayload::pair), core::defaulted("rooms", &LegacySecretsPayload::rooms));
  return r;
}

// ---- compact writer ----

namespace {

// Writes straight into one buffer so that no stray copies of the keys are left on the heap.
class CompactWriter {
 public:
  // Keeps a reference to the buffer, which must outlive the writer. A single flag replaces a stack
  // of levels: it says whether the next item is the first at its level, and closing a level sets
  // it for the parent.
  explicit CompactWriter(std::string& out) : out_(out) {}
  void open() { out_.push_back('{'); first_ = true; }
  // The object just closed was itself an item of its parent, so whatever follows there needs a
  // comma.
  void close() { out_.push_back('}'); first_ = false; }
  void key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    core::json_append_string(out_, name);
    out_.push_back(':');
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    core::json_append_string(out_, value);
  }
  // An absent value is left out instead of written as null, since the loader refuses null in these
  // members.
  void opt_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }
  void number(std::string_view name, std::uint64_t value) {
    key(name);
    // Makes a temporary string, which is acceptable because the numbers written here are versions
    // and generations, not keys.
    out_ += fmt::format("{}", value);
  }
  void object(std::string_view name) {
    key(name);
    open();
  }
  void array_begin(std::string_view name) {
    key(name);
    out_.push_back('[');
    first_ = true;
  }
  // Called before each element. For two rooms the flag starts true and no comma is written;
  // closing the first room makes it false, so the second call writes one, giving [{...},{...}].
  void array_next() {
    if (!first_) out_.push_back(',');
    first_ = true;
  }
  void array_end() {
    out_.push_back(']');
    // Matters for an empty array, where the flag is still true and a following member would lose
    // its comma.
    first_ = false;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Writes the version twice, outside and inside the secret; the validator insists that both are
// equal.
void write_sealing(CompactWriter& w, std::string_view name, const SealingKeysDto& k) {
  w.object(name);
  w.number("s", k.s);
  w.text("publicKey", k.public_key);
  w.object("secret");
  w.number("s", k.secret.s);
  w.text("x25519", k.secret.x25519.view());
  w.text("mlkem", k.secret.mlkem.view());
  w.close();
  w.close();
}

void write_room(CompactWriter& w, const RoomRefDto& r) {
  w.open();
  w.text("id", r.id);
  w.opt_text("name", r.name);
  w.text("secret", r.secret.view());
  w.number("generation", r.generation);
  w.opt_text("entry", r.entry);
  w.close();
}

// Generous room for the largest valid record, so the buffer never moves while it grows.
constexpr std::size_t secrets_text_reserve = 64 * 1024;

}  // namespace

// Does not check the record; secrets_to_json does that beforehand. The members follow the order of
// the field tables.
SecretText stored_secrets_serialize(const StoredSecrets& s) {
  SecretText text;
  std::string& out = text.mutable_str();
  // Reserved before the first character, because a string that outgrows its block frees the old
  // one with key text still in it. One set of sealing keys alone takes 1623 + 43 + 3200 = 4866
  // characters, and a record can hold two sets.
  out.reserve(secrets_text_reserve);
  CompactWriter w(out);
  w.open();
  w.number("v", s.v);
  w.object("identity");
  w.text("deviceId", s.identity.device_id);
  w.text("sigPkB64u", s.identity.sig_pk_b64u);
  w.text("sigPkcs8B64u", s.identity.sig_pkcs8_b64u.view());
  w.text("pf", s.identity.pf);
  write_sealing(w, "sealing", s.identity.sealing);
  w.close();
  if (s.device_token) w.text("deviceToken", s.device_token->view());
  if (s.inbox) {
    w.object("inbox");
    w.text("bz", s.inbox->bz);
    w.number("gen", s.inbox->gen);
    write_sealing(w, "keys", s.inbox->keys);
    w.close();
  }
  if (s.pair) {
    w.object("pair");
    w.text("pairId", s.pair->pair_id);
    w.text("secret", s.pair->secret.view());
    w.opt_text("device", s.pair->device);
    w.opt_text("role", s.pair->role);
    w.opt_text("guest", s.pair->guest);
    w.opt_text("guestPk", s.pair->guest_pk);
    w.opt_text("guestIpk", s.pair->guest_ipk);
    w.close();
  }
  w.array_begin("rooms");
  for (const RoomRefDto& r : s.rooms) {
    w.array_next();
    write_room(w, r);
  }
  w.array_end();
  w.close();
  return text;
}

// Uses the same keys and order as write_room and likewise leaves absent values out. The secret
// becomes an ordinary string in the result, so the caller then holds it in the clear.
ordered_json room_ref_dto_to_json(const RoomRefDto& room) {
  ordered_json j = ordered_json::object();
  j["id"] = room.id;
  if (room.name) j["name"] = *room.name;
  j["secret"] = room.secret.str();
  j["generation"] = room.generation;
  if (room.entry) j["entry"] = *room.entry;
  return j;
}

// ---- readers ----

std::expected<StoredSecrets, core::ReadError> stored_secrets_from_bytes(std::string_view text) {
  // Settles the structure only; lengths, ranges and the match between keys are left to the
  // validators.
  return core::read_json_text<StoredSecrets>(text);
}

std::expected<LegacySecretsPayload, core::ReadError> legacy_secrets_from_bytes(std::string_view text) {
  return core::read_json_text<LegacySecretsPayload>(text);
}

std::expected<InboxDto, core::ReadError> inbox_dto_from_json(const ordered_json& value) {
  return core::read_json_value<InboxDto>(value);
}

// True when no optional member is present as null: {"v":1} passes, {"v":1,"pair":null} does not. A
// null pointer stands for text that did not parse and gives false. A value that is not an object
// gives true and is left to the typed readers to judge.
bool secrets_json_is_reduced(const ordered_json* value) {
  if (value == nullptr) return false;
  if (!value->is_object()) return true;
  // A missing member is not a null member, so absence passes.
  auto null_member = [](const ordered_json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_null();
  };
  for (std::string_view k : {"deviceToken", "pair", "inbox"})
    if (null_member(*value, k)) return false;
  if (auto pair = value->find("pair"); pair != value->end() && pair->is_object()) {
    for (std::string_view k : {"device", "role", "guest", "guestPk", "guestIpk"})
      if (null_member(*pair, k)) return false;
  }
  if (auto rooms = value->find("rooms"); rooms != value->end() && rooms->is_array()) {
    for (const ordered_json& room : *rooms) {
      if (room.is_object() && (null_member(room, "name") || null_member(room, "entry"))) return false;
    }
  }
  return true;
}

// ---- validators ----

namespace {

// The base64url alphabet without padding, compared by ASCII range so that the locale has no
// influence.
bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool id_text_of_length(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!id_char(c)) return false;
  return true;
}

// Counts Unicode characters, not bytes. A limit of 64 can therefore admit up to 256 bytes of
// UTF-8.
bool chars_at_most(std::string_view text, std::size_t max) { return core::scalar_count(text) <= max; }
bool chars_between(std::string_view text, std::size_t min, std::size_t max) {
  const std::size_t n = core::scalar_count(text);
  return n >= min && n <= max;
}
bool opt_chars_at_most(const std::optional<std::string>& text, std::size_t max) {
  return !text || chars_at_most(*text, max);
}

constexpr RxCode invalid_secrets = "invalid_secrets";
constexpr RxCode invalid_identity = "invalid_identity";

// Checks the signing half of the identity: the stored ids must follow from the public key, and the
// public key from the private one. The sealing keys are checked separately.
std::expected<void, RxCode> identity_validate(const StoredIdentity& id) {
  // An uncompressed P-256 point has 65 bytes: 63 of them give 84 base64url characters and the last
  // two give 3 more, 87 in all.
  if (id.sig_pk_b64u.size() != 87) return std::unexpected(invalid_identity);
  auto point = core::base64url_decode_strict(id.sig_pk_b64u);
  if (!point || point->size() != 65) return std::unexpected(invalid_identity);
  auto ids = identity_ids_from_public_key(*point);
  // The ids are recomputed from the point and compared, so a record whose device id was swapped or
  // damaged is refused.
  if (!ids || ids->sig_pk_b64u != id.sig_pk_b64u || ids->device_id != id.device_id || ids->pf != id.pf)
    return std::unexpected(invalid_identity);
  if (!core::P256PublicKey::from_sec1(*point)) return std::unexpected(invalid_identity);
  auto der = core::base64url_decode_strict(id.sig_pkcs8_b64u.view());
  if (!der) return std::unexpected(invalid_identity);
  auto key = core::P256PrivateKey::from_pkcs8_der(*der);
  // Wiped before the parse result is tested, so the failure return does not leave the decoded
  // private key behind.
  core::secure_wipe(*der);
  if (!key) return std::unexpected(invalid_identity);
  const auto derived = key->public_key().sec1_uncompressed();
  // Without this a valid private key could sit beside someone else's valid public key, and its
  // signatures would not verify under the stored one.
  if (!std::equal(derived.begin(), derived.end(), point->begin(), point->end()))
    return std::unexpected(invalid_identity);
  return {};
}

}  // namespace

// The size test comes first, so the part after the prefix is exactly 22 characters. An id with
// "rm_" is thus 25 characters long.
bool id_text_with_prefix(std::string_view text, std::string_view prefix) {
  return text.size() == prefix.size() + 22 && text.starts_with(prefix) &&
         id_text_of_length(text.substr(prefix.size()), 22);
}

// Tests the shape before the derivation, so malformed text is refused early; 43 characters, for
// instance, are what 32 bytes of X25519 secret take. Last, the public key derived from the secret
// must equal the stored one.
std::expected<void, RxCode> sealing_keys_validate(const SealingKeysDto& keys) {
  if (keys.s != 1 && keys.s != 2) return std::unexpected(invalid_secrets);
  if (!id_text_of_length(keys.public_key, 1623) || !id_text_of_length(keys.secret.x25519.view(), 43) ||
      !id_text_of_length(keys.secret.mlkem.view(), 3200) || keys.secret.s != keys.s)
    return std::unexpected(invalid_secrets);
  auto derived = receiver_sealing_keys(keys.secret);
  if (!derived || *derived != keys.public_key) return std::unexpected(invalid_secrets);
  return {};
}

// Takes the parts instead of a record because the current and the older form share them.
std::expected<void, RxCode> secrets_parts_validate(const std::optional<SecretText>& device_token,
                                                   const std::optional<StoredPairSecret>& pair,
                                                   const std::vector<RoomRefDto>& rooms) {
  // An empty token passes here and stays readable; the edit that stores a token is what refuses
  // it.
  if (device_token && !chars_at_most(device_token->view(), 512)) return std::unexpected(invalid_secrets);
  if (pair) {
    const StoredPairSecret& p = *pair;
    if (!chars_between(p.pair_id, 8, 64) || !chars_between(p.secret.view(), 1, 256) ||
        !opt_chars_at_most(p.device, 64) || !opt_chars_at_most(p.guest, 64) ||
        !opt_chars_at_most(p.guest_pk, 2048) || !opt_chars_at_most(p.guest_ipk, 256))
      return std::unexpected(invalid_secrets);
    if (p.role && *p.role != "guest" && *p.role != "host") return std::unexpected(invalid_secrets);
  }
  // Exactly 32 rooms still pass. The ids are checked one by one and not against each other.
  if (rooms.size() > 32) return std::unexpected(invalid_secrets);
  for (const RoomRefDto& r : rooms) {
    if (!id_text_with_prefix(r.id, "rm_") || !opt_chars_at_most(r.name, 64) ||
        !opt_chars_at_most(r.entry, 64) || !chars_between(r.secret.view(), 1, 256))
      return std::unexpected(invalid_secrets);
  }
  return {};
}

// Stops at the first failure. A damaged signing identity gives "invalid_identity"; the other
// checks give "invalid_secrets".
std::expected<void, RxCode> stored_secrets_validate(const StoredSecrets& s) {
  if (s.v != 1) return std::unexpected(invalid_secrets);
  if (auto ok = identity_validate(s.identity); !ok) return ok;
  if (auto ok = sealing_keys_validate(s.identity.sealing); !ok) return ok;
  if (auto ok = secrets_parts_validate(s.device_token, s.pair, s.rooms); !ok) return ok;
  if (s.inbox) {
    // Generations count from 1 here, so an inbox with generation 0 is refused.
    if (!id_text_with_prefix(s.inbox->bz, "bz_") || s.inbox->gen == 0) return std::unexpected(invalid_secrets);
    if (auto ok = sealing_keys_validate(s.inbox->keys); !ok) return ok;
  }
  return {};
}

// ---- loading and writing ----

std::expected<StoredSecrets, RxCode> receiver_secrets_new() {
  // Fills in the version and a generated identity and leaves the rest empty. Nothing is saved, and
  // each call yields another identity, so the caller has to write the record to keep it.
  auto identity = receiver_identity_generate();
  if (!identity) return std::unexpected(identity.error());
  StoredSecrets s;
  s.v = 1;
  s.identity = std::move(*identity);
  return s;
}

// The text is parsed twice, once as plain JSON to look for nulls and unexpected members and once
// into the typed record. Failure in the current form does not return at once; the checks after it
// decide whether the older form may be tried.
std::expected<SecretsFromJson, RxCode> receiver_secrets_from_json(std::string_view text) {
  auto parsed = core::parse_json_text(text);
  const ordered_json* value = parsed ? &*parsed : nullptr;
  if (secrets_json_is_reduced(value)) {
    auto current = stored_secrets_from_bytes(text);
    if (current && stored_secrets_validate(*current)) return SecretsFromJson{std::move(*current), false};
  }
  // A damaged current-form record is never taken for the older form.
  if (value != nullptr && value->is_object() && (value->contains("identity") || value->contains("inbox")))
    return std::unexpected(invalid_secrets);
  // Catches text that is not JSON as well as an older record with a null member.
  if (!secrets_json_is_reduced(value)) return std::unexpected(invalid_secrets);
  auto legacy = legacy_secrets_from_bytes(text);
  if (!legacy || legacy->v != 1) return std::unexpected(invalid_secrets);
  // Checked before the identity is generated, so no keys are made for a record that will be
  // refused.
  if (!secrets_parts_validate(legacy->device_token, legacy->pair, legacy->rooms))
    return std::unexpected(invalid_secrets);
  auto fresh = receiver_secrets_new();
  if (!fresh) return std::unexpected(fresh.error());
  fresh->device_token = std::move(legacy->device_token);
  fresh->pair = std::move(legacy->pair);
  fresh->rooms = std::move(legacy->rooms);
  // The combined record must pass the full check, since the caller will write it through the same
  // check.
  if (!stored_secrets_validate(*fresh)) return std::unexpected(invalid_secrets);
  // The flag tells the caller that the file does not hold this record yet and should be rewritten.
  return SecretsFromJson{std::move(*fresh), true};
}

// Validating before serializing keeps a record that the loader would refuse from ever being sealed
// into the file.
std::expected<SecretText, RxCode> secrets_to_json(const StoredSecrets& secrets) {
  if (auto ok = stored_secrets_validate(secrets); !ok) return std::unexpected(ok.error());
  return stored_secrets_serialize(secrets);
}

}  // namespace pellacrest::receiver
