/*
 * Covers the secrets half of the receiver's store: the JSON form of the secrets, the sealed files
 * they live in, passphrases, and recovery when they cannot be opened. SecretsTest gives each test
 * a temporary folder and a fake key store that outlives single loads, so calling load twice acts
 * like a restart. A load without a key source leads to the passphrase path. The outcome of a load
 * is read from lock_reason, mode and the bytes on disk, because a file that stays locked must not
 * be rewritten. The last tests run the background retry thread against a host that counts its
 * calls.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "receiver/keys/identity.hpp"
#include "receiver/store/passphrase/keystore_retry.hpp"
#include "receiver/store/passphrase/passphrase.hpp"
#include "receiver/store/passphrase/recovery.hpp"
#include "receiver/store/receiver_store.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "platform/keystore/fake_key_store.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Files moved aside by starting over end in this number, which lets the test below occupy such a
// name in advance.
constexpr std::int64_t pinned_ms = 1700000000777;
std::int64_t pinned_clock() { return pinned_ms; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
// The mask drops the file type and keeps the permission bits. The structure starts zeroed, so a
// path that does not exist gives 0 and fails a comparison with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// ---- Node reference ----

const fs::path node_script = fs::path(PELLACREST_SOURCE_DIR) / "receiver/tests/receiver_keys_node.mjs";

// The first argument names the operation, such as open-ppk1; the rest are its inputs.
std::string run_node(const std::vector<std::string>& args) {
  return pellacrest::testing::run_node_script(node_script, args);
}

// Hands every source the same fake key store, so that a restart finds the key again.
class SharedKeyStore final : public platform::KeyStore {
 public:
  // A master key source takes sole ownership of its key store, so each one gets a wrapper of its
  // own while the entries stay in the shared fake.
  explicit SharedKeyStore(std::shared_ptr<platform::FakeKeyStore> inner) : inner_(std::move(inner)) {}
  // This and the two calls below pass straight through, so a failure set on the fake, and its
  // count of calls, apply to whichever source is in use.
  std::expected<std::optional<core::SecretBytes>, platform::KeyStoreFailure> get(std::string_view s,
                                                                                 std::string_view a) override {
    return inner_->get(s, a);
  }
  std::expected<void, platform::KeyStoreFailure> set(std::string_view s, std::string_view a,
                                                     core::ByteView v) override {
    return inner_->set(s, a, v);
  }
  std::expected<void, platform::KeyStoreFailure> delete_entry(std::string_view s, std::string_view a) override {
    return inner_->delete_entry(s, a);
  }

 private:
  std::shared_ptr<platform::FakeKeyStore> inner_;
};

// Handed to fail_get or fail_set to make the key store stop answering until the failure is cleared
// with nullopt.
const platform::KeyStoreFailure unreachable{platform::KeyStoreFailureKind::unreachable, "no session bus"};

class SecretsTest : public ::testing::Test {
 public:
  // As no folder is made here, tests that place a file before the first load must create dir_
  // themselves. The new fake key store holds no key from an earlier test.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("rx-secrets-{}-{}", ::getpid(), counter_++);
    fs::remove_all(dir_);
    keys_ = std::make_shared<platform::FakeKeyStore>();
    core::set_clock_source_for_testing(&pinned_clock);
  }
  void TearDown() override {
    core::set_clock_source_for_testing(nullptr);
    fs::remove_all(dir_);
  }
  // Opens a new source over the same folder and the same fake entries, as a restarted program
  // would. A key stored during an earlier load is therefore found again.
  std::unique_ptr<platform::MasterKeySource> source() {
    auto s = receiver_master_key_open(dir_, std::make_unique<SharedKeyStore>(keys_));
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  ReceiverStore load() { return receiver_store_load(dir_, "/srv/received", source()); }
  // A null source stands for a machine with no usable key store, where the secrets can only be
  // kept under a passphrase.
  ReceiverStore load_without_key() { return receiver_store_load(dir_, "/srv/received", nullptr); }
  fs::path secrets() const { return dir_ / "receiver-secrets.bin"; }
  fs::path marker() const { return dir_ / "receiver-master.key.in-os-keystore"; }

  // A valid current-form text, as JSON to be edited.
  static ordered_json valid_json() {
    auto s = receiver_secrets_new();
    EXPECT_TRUE(s.has_value());
    return ordered_json::parse(stored_secrets_serialize(*s).str());
  }

  fs::path dir_;
  std::shared_ptr<platform::FakeKeyStore> keys_;
  static inline int counter_ = 0;
};

// ---- forms ----

TEST(SecretsForm, MinimalSecretsHaveExactlyVIdentityAndEmptyRoomsAndNoNull) {
  auto s = receiver_secrets_new();
  ASSERT_TRUE(s);
  const std::string text(stored_secrets_serialize(*s).view());
  const auto j = ordered_json::parse(text);
  // Collected in file order, so the comparison fixes the order of the members as well as their
  // presence.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "identity", "rooms"}));
  EXPECT_EQ(j["rooms"], ordered_json::array());
  EXPECT_EQ(text.find("null"), std::string::npos);
  // No space at all shows the compact form, unlike the configuration file, which is indented.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.substr(0, 25), "{\"v\":1,\"identity\":{\"devic");

  // Reads back to the same bytes.
  auto back = receiver_secrets_from_json(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->upgraded);
  EXPECT_EQ(stored_secrets_serialize(back->secrets).str(), text);
}

TEST(SecretsForm, TextsThatAreNotValidSecretsAreRefused) {
  // Generated once and copied for each case, so one identity underlies the whole table and only
  // the edit differs.
  const ordered_json base = [] {
    auto s = receiver_secrets_new();
    return ordered_json::parse(stored_secrets_serialize(*s).str());
  }();
  // A complete, well-formed room. The cases below copy it and break one member, or repeat it 33
  // times.
  const ordered_json room = {{"id", "rm_" + std::string(22, 'a')}, {"secret", "k"}, {"generation", 1}};
  struct Case { const char* what; std::function<void(ordered_json&)> edit; };
  // Null is refused for the optional members listed here: absence is the only way to leave them
  // out. The number 1.0 is no valid generation, although the configuration file accepts 2.0 for
  // lastCheckAt. The edits of pf, s and publicKey keep the form of the identity but make its parts
  // disagree. A missing identity beside an inbox is an error and not taken for the older form.
  const std::vector<Case> refused = {
      {"deviceToken null", [](ordered_json& j) { j["deviceToken"] = nullptr; }},
      {"room name null", [&](ordered_json& j) { auto r = room; r["name"] = nullptr; j["rooms"] = {r}; }},
      {"room entry null", [&](ordered_json& j) { auto r = room; r["entry"] = nullptr; j["rooms"] = {r}; }},
      {"pair device null", [](ordered_json& j) { j["pair"] = {{"pairId", "pair-0001"}, {"secret", "s"}, {"device", nullptr}}; }},
      {"inbox null", [](ordered_json& j) { j["inbox"] = nullptr; }},
      {"33 rooms", [&](ordered_json& j) { j["rooms"] = ordered_json::array(); for (int i = 0; i < 33; ++i) j["rooms"].push_back(room); }},
      {"room id of 21", [&](ordered_json& j) { auto r = room; r["id"] = "rm_" + std::string(21, 'a'); j["rooms"] = {r}; }},
      {"empty room secret", [&](ordered_json& j) { auto r = room; r["secret"] = ""; j["rooms"] = {r}; }},
      {"role admin", [](ordered_json& j) { j["pair"] = {{"pairId", "pair-0001"}, {"secret", "s"}, {"role", "admin"}}; }},
      {"pair id of 7", [](ordered_json& j) { j["pair"] = {{"pairId", "pair-01"}, {"secret", "s"}}; }},
      {"generation -1", [&](ordered_json& j) { auto r = room; r["generation"] = -1; j["rooms"] = {r}; }},
      {"generation 1.5", [&](ordered_json& j) { auto r = room; r["generation"] = 1.5; j["rooms"] = {r}; }},
      {"generation 1.0", [&](ordered_json& j) { auto r = room; r["generation"] = 1.0; j["rooms"] = {r}; }},
      {"s of 256", [](ordered_json& j) { j["identity"]["sealing"]["s"] = 256; }},
      {"s of 3", [](ordered_json& j) { j["identity"]["sealing"]["s"] = 3; j["identity"]["sealing"]["secret"]["s"] = 3; }},
      {"inner s differs", [](ordered_json& j) { j["identity"]["sealing"]["s"] = 2; }},
      {"pf edited", [](ordered_json& j) { std::string pf = j["identity"]["pf"]; pf[5] = pf[5] == 'A' ? 'B' : 'A'; j["identity"]["pf"] = pf; }},
      {"public key of another pair", [](ordered_json& j) { j["identity"]["sealing"]["publicKey"] = receiver_identity_generate()->sealing.public_key; }},
      {"v 2", [](ordered_json& j) { j["v"] = 2; }},
      {"token of 513", [](ordered_json& j) { j["deviceToken"] = std::string(513, 't'); }},
      {"inbox gen 0", [](ordered_json& j) { j["inbox"] = {{"bz", "bz_" + std::string(22, 'b')}, {"gen", 0}, {"keys", j["identity"]["sealing"]}}; }},
      {"identity missing but inbox present", [](ordered_json& j) { j["inbox"] = {{"bz", "x"}}; j.erase("identity"); }},
  };
  for (const Case& c : refused) {
    ordered_json j = base;
    c.edit(j);
    auto r = receiver_secrets_from_json(j.dump());
    // Ends the test if a text is accepted, as error() may only be read from a failed result.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "invalid_secrets") << c.what;
  }
}

TEST(SecretsForm, AcceptedVariantsReadWithTheirDefaults) {
  auto s = receiver_secrets_new();
  ordered_json j = ordered_json::parse(stored_secrets_serialize(*s).str());
  j.erase("rooms");
  // Unknown members are tolerated even when they hold or are null, both at the top and inside
  // identity. They are not carried along, so the next write loses them.
  j["somethingNew"] = {{"x", nullptr}};
  j["identity"]["extra"] = nullptr;
  auto r = receiver_secrets_from_json(j.dump());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->secrets.rooms.empty());
  EXPECT_FALSE(r->upgraded);
  // Dropped at the next write.
  EXPECT_EQ(stored_secrets_serialize(r->secrets).str().find("somethingNew"), std::string::npos);

  ordered_json with_inbox = ordered_json::parse(stored_secrets_serialize(*s).str());
  // The keys are borrowed from the identity because an inbox needs a matching pair; invented texts
  // would not do.
  with_inbox["inbox"] = {{"bz", "bz_" + std::string(22, 'b')}, {"gen", 7}, {"keys", with_inbox["identity"]["sealing"]}};
  with_inbox["pair"] = {{"pairId", "pair-0001"}, {"secret", "s"}, {"role", "host"}};
  auto r2 = receiver_secrets_from_json(with_inbox.dump());
  ASSERT_TRUE(r2);
  ASSERT_TRUE(r2->secrets.inbox);
  EXPECT_EQ(r2->secrets.inbox->gen, 7u);
}

TEST(SecretsForm, TheOlderFormIsUpgradedWithANewIdentityAndNeverReadWhenCurrentMembersAppear) {
  // The older form has no identity member. The additional braces around the room make rooms an
  // array with one object.
  const ordered_json legacy = {{"v", 1},
                               {"deviceToken", "rcv_1.tok"},
                               {"rooms", {{{"id", "rm_" + std::string(22, 'r')}, {"secret", "k"}, {"generation", 3}}}}};
  auto r = receiver_secrets_from_json(legacy.dump());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->upgraded);
  EXPECT_EQ(r->secrets.device_token->view(), "rcv_1.tok");
  ASSERT_EQ(r->secrets.rooms.size(), 1u);
  EXPECT_EQ(r->secrets.rooms[0].generation, 3u);
  EXPECT_FALSE(r->secrets.inbox);
  // The older text brings no identity, so the upgrade must have created one that passes the full
  // validation.
  EXPECT_TRUE(stored_secrets_validate(r->secrets));

  // The upgrade applies narrowly. An inbox or identity member, even a null one, another version or
  // a null token makes the text an invalid current form, so damaged current secrets are not
  // silently given a new identity.
  for (auto edit : std::vector<std::function<void(ordered_json&)>>{
           [](ordered_json& j) { j["inbox"] = {{"bz", "bz_x"}}; },
           [](ordered_json& j) { j["v"] = 2; },
           [](ordered_json& j) { j["deviceToken"] = nullptr; },
           [](ordered_json& j) { j["identity"] = nullptr; },
       }) {
    ordered_json j = legacy;
    edit(j);
    auto bad = receiver_secrets_from_json(j.dump());
    ASSERT_FALSE(bad) << j.dump();
    EXPECT_EQ(bad.error(), "invalid_secrets");
  }
}

TEST(SecretsForm, AnIdentityBreachIsReportedAsSuchBeforeWriting) {
  auto s = receiver_secrets_new();
  StoredSecrets broken = *s;
  // Swaps one character for a different one whatever it was: A becomes B, anything else becomes A.
  // A fixed replacement could equal the original and leave the identity intact.
  broken.identity.device_id[4] = broken.identity.device_id[4] == 'A' ? 'B' : 'A';
  auto r = secrets_to_json(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid_identity");
  StoredSecrets other = *s;
  // This signing key is well formed but belongs to another identity, so only a comparison with the
  // other members can find the breach. On this path the error is invalid_identity, where reading a
  // text reports invalid_secrets.
  other.identity.sig_pkcs8_b64u = receiver_identity_generate()->sig_pkcs8_b64u;
  EXPECT_EQ(secrets_to_json(other).error(), "invalid_identity");
}

TEST(SecretsForm, InboxFromTheEngineAndRoomsForTheEngine) {
  auto id = receiver_identity_generate();
  // Borrows the sealing keys in their JSON form from a serialised set of secrets, so the engine's
  // input has the same shape as the stored one.
  const ordered_json keys = ordered_json::parse(stored_secrets_serialize(StoredSecrets{1, *id, {}, {}, {}, {}}).str())["identity"]["sealing"];
  auto ok = inbox_dto_from_json({{"bz", "bz_" + std::string(22, 'q')}, {"gen", 2}, {"keys", keys}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->keys.public_key, id->sealing.public_key);
  // A message without keys, one with the generation as text, and one that is no object at all each
  // give no inbox.
  EXPECT_FALSE(inbox_dto_from_json({{"bz", "bz_q"}, {"gen", 2}}));
  EXPECT_FALSE(inbox_dto_from_json({{"bz", "bz_q"}, {"gen", "2"}, {"keys", keys}}));
  EXPECT_FALSE(inbox_dto_from_json("inbox"));

  // The absent name leaves no trace in the output, while the secret is written in clear as the
  // engine gets it. The order is id, secret, generation, entry.
  RoomRefDto room{"rm_" + std::string(22, 'z'), std::nullopt, SecretText("k"), 9, "door"};
  EXPECT_EQ(room_ref_dto_to_json(room).dump(),
            "{\"id\":\"rm_zzzzzzzzzzzzzzzzzzzzzz\",\"secret\":\"k\",\"generation\":9,\"entry\":\"door\"}");
}

// ---- files ----

TEST_F(SecretsTest, FirstStartWritesAnRsec1FileWithPrivateModesThatReopens) {
  ReceiverStore store = load();
  EXPECT_EQ(store.lock_reason, LockReason::none);
  EXPECT_EQ(store.mode, KeyStorageMode::sealed);
  ASSERT_TRUE(store.secrets);
  const std::string text = slurp(secrets());
  EXPECT_TRUE(text.starts_with("rsec1:"));
  EXPECT_EQ(mode_of(secrets()), 0600u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_TRUE(receiver_identity_consistent(store));

  // The second load opens the file with the key that the first one left in the fake store. A new
  // device id here would mean that the old file had been replaced.
  ReceiverStore again = load();
  ASSERT_TRUE(again.secrets);
  EXPECT_EQ(again.secrets->identity.device_id, store.secrets->identity.device_id);
  EXPECT_EQ(slurp(secrets()), text);  // reading does not rewrite a current file
}

TEST_F(SecretsTest, APlainFileIsResealedAtOnceWhenAKeyCanSealIt) {
  fs::create_directories(dir_);
  auto s = receiver_secrets_new();
  // The plain form is a prefix followed by the base64url of the serialised secrets, with no
  // encryption.
  const std::string plain = "plain:" + core::base64url_encode(core::as_bytes(stored_secrets_serialize(*s).view()));
  spit(secrets(), plain);

  // Without a key the plain file is left byte for byte as it was, and the lock reason asks for a
  // passphrase to be set. The next load, which has a key, seals the same secrets at once and keeps
  // their identity.
  ReceiverStore locked = load_without_key();
  EXPECT_EQ(locked.lock_reason, LockReason::set);
  EXPECT_EQ(locked.mode, KeyStorageMode::passphrase);
  EXPECT_EQ(slurp(secrets()), plain);

  ReceiverStore store = load();
  EXPECT_EQ(store.lock_reason, LockReason::none);
  ASSERT_TRUE(store.secrets);
  EXPECT_EQ(store.secrets->identity.device_id, s->identity.device_id);
  EXPECT_TRUE(slurp(secrets()).starts_with("rsec1:"));
}

TEST_F(SecretsTest, LoadingTableOfFilesAndKeyStates) {
  struct Case {
    const char* what;
    std::function<void(SecretsTest&)> arrange;
    bool with_key;
    LockReason reason;
    KeyStorageMode mode;
  };
  // A complete load leaves a sealed file, its key in the fake store and the marker beside it. The
  // cases then damage one of these.
  auto sealed_file = [](SecretsTest& t) { t.load(); };
  // With a key source, failures to open leave the mode unknown; without one it is passphrase
  // throughout. A missing key whose marker remains is keystore_lost, which differs from keystore,
  // where the store does not answer and may come back. The ppk1 file is recognised by its prefix
  // alone, as a.b.c is no valid seal.
  const std::vector<Case> cases = {
      {"key gone while marker remains", [&](SecretsTest& t) { sealed_file(t); t.keys_->delete_entry(platform::master_key_service, "receiver-v1"); },
       true, LockReason::keystore_lost, KeyStorageMode::unknown},
      {"key store unreachable", [&](SecretsTest& t) { sealed_file(t); t.keys_->fail_get(unreachable); },
       true, LockReason::keystore, KeyStorageMode::unknown},
      {"one ciphertext byte changed", [&](SecretsTest& t) {
         sealed_file(t);
         std::string text = slurp(t.secrets());
         // Position 40 lies beyond the six characters of the prefix. The replacement is still a
         // base64url character, so decoding succeeds and the damage has to be found when the seal
         // is opened.
         text[40] = text[40] == 'A' ? 'B' : 'A';
         spit(t.secrets(), text);
       }, true, LockReason::unreadable, KeyStorageMode::unknown},
      {"27-byte payload", [&](SecretsTest& t) { sealed_file(t); spit(t.secrets(), "rsec1:" + core::base64url_encode(core::Bytes(27, 1))); },
       true, LockReason::unreadable, KeyStorageMode::unknown},
      {"unknown prefix", [&](SecretsTest& t) { sealed_file(t); spit(t.secrets(), "rsec2:abc"); },
       true, LockReason::unreadable, KeyStorageMode::unknown},
      {"leading space", [&](SecretsTest& t) { sealed_file(t); spit(t.secrets(), " " + slurp(t.secrets())); },
       true, LockReason::unreadable, KeyStorageMode::unknown},
      {"not UTF-8", [&](SecretsTest& t) { sealed_file(t); spit(t.secrets(), "rsec1:\xff\xfe"); },
       true, LockReason::unreadable, KeyStorageMode::unknown},
      {"file is a folder", [&](SecretsTest& t) { fs::create_directories(t.secrets()); },
       true, LockReason::io_error, KeyStorageMode::unknown},
      {"passphrase file", [&](SecretsTest& t) { fs::create_directories(t.dir_); spit(t.secrets(), "ppk1:a.b.c"); },
       true, LockReason::unlock, KeyStorageMode::passphrase},
      {"no key: missing", [](SecretsTest&) {}, false, LockReason::set, KeyStorageMode::passphrase},
      {"no key: rsec1", [&](SecretsTest& t) { sealed_file(t); }, false, LockReason::keystore_lost, KeyStorageMode::passphrase},
      {"no key: other text", [&](SecretsTest& t) { fs::create_directories(t.dir_); spit(t.secrets(), "junk"); },
       false, LockReason::unreadable, KeyStorageMode::passphrase},
      {"no key: plain that does not decode", [&](SecretsTest& t) { fs::create_directories(t.dir_); spit(t.secrets(), "plain:@@"); },
       false, LockReason::unreadable, KeyStorageMode::passphrase},
  };
  for (const Case& c : cases) {
    // Run by hand so that each case starts with an empty folder and a new key store. Otherwise a
    // key or marker from the previous case would decide the result.
    TearDown();
    SetUp();
    c.arrange(*this);
    // Stays empty if there is no file or a folder stands in its place; the comparison after the
    // load is skipped then.
    const std::string before = fs::is_regular_file(secrets()) ? slurp(secrets()) : "";
    // Counted after arrange, which may itself load and ask for a key. Only the load under test can
    // change the number.
    const int gets_before = keys_->calls().get;
    ReceiverStore store = c.with_key ? load() : load_without_key();
    EXPECT_EQ(store.lock_reason, c.reason) << c.what;
    EXPECT_EQ(store.mode, c.mode) << c.what;
    EXPECT_FALSE(store.secrets) << c.what;
    if (!before.empty()) {
      EXPECT_EQ(slurp(secrets()), before) << c.what << ": a locked file is never rewritten";
    }
    // A file sealed under a passphrase gives its answer without a question to the key store.
    if (c.reason == LockReason::unlock) {
      EXPECT_EQ(keys_->calls().get, gets_before) << c.what;
    }
  }
}

TEST_F(SecretsTest, SealedOpenReportsEachDamage) {
  const core::Bytes key(32, 9);
  auto sealed = rsec1_seal(key, core::as_bytes("{}"), rsec1_label());
  ASSERT_TRUE(sealed);
  // Opening the text directly tolerates white space around it, whereas a file with a leading space
  // is unreadable in the loading table above.
  EXPECT_TRUE(sealed_secrets_open(key, "  " + *sealed + "\n", rsec1_label()));
  struct Case { std::string text; RxCode code; };
  // The cases fail at successive stages: the prefix, the base64, the length and the
  // authentication. 27 bytes are too few for a sealed blob, while 28 are enough for it to be
  // tried. A wrong key gives the same code as damaged content, as the last check shows.
  const std::vector<Case> cases = {
      {"plain:" + sealed->substr(6), "bad_sealed_prefix"},
      {*sealed + "=", "corrupt_sealed_base64"},
      {"rsec1:" + core::base64url_encode(core::Bytes(27, 0)), "sealed_blob_truncated"},
      {"rsec1:" + core::base64url_encode(core::Bytes(28, 0)), "sealed_blob_authentication_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(sealed_secrets_open(key, c.text, rsec1_label()).error(), c.code) << c.text;
  EXPECT_EQ(sealed_secrets_open(core::Bytes(32, 8), *sealed, rsec1_label()).error(), "sealed_blob_authentication_failed");
}

TEST_F(SecretsTest, AnOlderFormInsideASealedFileIsUpgradedAndRewritten) {
  // This load exists to create a key in the store. The older text is then sealed with that key, so
  // that only its inner form is out of date.
  ReceiverStore first = load();
  const ordered_json legacy = {{"v", 1}, {"deviceToken", "rcv_7.t"}, {"pair", {{"pairId", "pair-0042"}, {"secret", "ps"}}}};
  spit(secrets(), *rsec1_seal(first.sealing_key->view(), core::as_bytes(legacy.dump()), rsec1_label()));
  ReceiverStore store = load();
  ASSERT_TRUE(store.secrets);
  EXPECT_EQ(store.secrets->device_token->view(), "rcv_7.t");
  EXPECT_EQ(store.secrets->pair->pair_id, "pair-0042");
  // Opens the file from disk once more: the upgrade has to be saved, or each start would create
  // another identity.
  auto reopened = sealed_secrets_open(store.sealing_key->view(), slurp(secrets()), rsec1_label());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(ordered_json::parse(core::as_chars(reopened->view())).contains("identity"));
}

TEST_F(SecretsTest, AKeyFileFromAnOlderInstallGivesFileModeWithItsWarning) {
  fs::create_directories(dir_);
  // A 32-byte key file present before the first load is used as it is. The key is not moved into
  // the key store, which still has no entries at the end although it works.
  spit(dir_ / "receiver-master.key", std::string(32, 'k'));
  ReceiverStore store = load();
  EXPECT_EQ(store.lock_reason, LockReason::none);
  EXPECT_EQ(store.mode, KeyStorageMode::file);
  EXPECT_EQ(store.storage_warning, "key_file_fallback");
  EXPECT_EQ(keys_->size(), 0u);
}

TEST_F(SecretsTest, EditsWriteTheWholeFileAndKeepTheOldSecretsWhenTheWriteFails) {
  ReceiverStore store = load();
  ASSERT_TRUE(receiver_secrets_edit_a(store, "rcv_1.token"));
  // The pairing secret is passed as raw bytes and stored as base64url text, which the reread below
  // confirms.
  ASSERT_TRUE(receiver_secrets_edit_f(store, "pair-1234", core::as_bytes("0123456789abcdef0123456789abcdef"), "Ada's phone"));
  ReceiverStore reread = load();
  ASSERT_TRUE(reread.secrets);
  EXPECT_EQ(reread.secrets->device_token->view(), "rcv_1.token");
  EXPECT_EQ(reread.secrets->pair->device, "Ada's phone");
  EXPECT_EQ(reread.secrets->pair->secret.view(), core::base64url_encode(core::as_bytes("0123456789abcdef0123456789abcdef")));

  // The rename cannot replace a folder that stands where the file goes.
  fs::remove(secrets());
  // The child keeps the folder from being empty, so the rename onto it fails.
  fs::create_directories(secrets() / "x");
  auto r = receiver_secrets_edit_a(store, "rcv_2.token");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rename_failed");
  // The new token may reach memory only after the file is in place. After the failed write the
  // store still has the old one, and no temporary file is left in the folder.
  EXPECT_EQ(store.secrets->device_token->view(), "rcv_1.token");
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos);
}

TEST_F(SecretsTest, EditsWhileLockedAnswerSecretsLockedAndWriteNothing) {
  fs::create_directories(dir_);
  spit(secrets(), "ppk1:a.b.c");
  ReceiverStore store = load();
  ASSERT_EQ(store.lock_reason, LockReason::unlock);
  // The check for locked secrets comes before an edit touches anything; otherwise new secrets
  // could overwrite a file that only its passphrase can open.
  EXPECT_EQ(receiver_secrets_edit_a(store, "t").error(), "secrets_locked");
  EXPECT_EQ(receiver_secrets_edit_c(store).error(), "secrets_locked");
  EXPECT_EQ(slurp(secrets()), "ppk1:a.b.c");
}

TEST_F(SecretsTest, ForgettingThePairingClearsSecretsAndConfiguration) {
  ReceiverStore store = load();
  ASSERT_TRUE(receiver_secrets_edit_a(store, "rcv_1.t"));
  ASSERT_TRUE(receiver_secrets_edit_e(store, {RoomRefDto{"rm_" + std::string(22, 'a'), "Lobby", SecretText("k"), 1, {}}}));
  DesktopConfig c = store.config;
  c.paired = PairedConfig{"business", "rcv_1", {}, "acme", {}};
  c.onsite.enabled = true;
  // Both halves now hold traces of the pairing: token and room in the secrets, paired and onsite
  // in the configuration. Forgetting must clear both, and the reload proves it on disk.
  ASSERT_TRUE(receiver_config_write(store, c));
  ASSERT_TRUE(receiver_forget_pairing(store));
  EXPECT_FALSE(store.secrets->device_token);
  EXPECT_TRUE(store.secrets->rooms.empty());
  EXPECT_FALSE(store.config.paired);
  EXPECT_FALSE(store.config.onsite.enabled);
  ReceiverStore reread = load();
  EXPECT_FALSE(reread.config.paired);
  EXPECT_FALSE(reread.secrets->device_token);
}

// ---- passphrase ----

TEST(Passphrase, LengthCountsUtf16UnitsAfterNormalisation) {
  struct Case { const char* what; std::string text; bool ok; };
  // Limits are tested after normalisation. Four astral characters count two units each and make 8.
  // The letter with its accent composes to one, giving 1 + 6 = 7, and the ligature expands to two,
  // giving 2 + 5 = 7 or 2 + 6 = 8. The literals are split because a hex escape would otherwise
  // swallow the letters b to f that follow it.
  const std::vector<Case> cases = {
      {"seven ASCII", "abcdefg", false},
      {"eight ASCII", "abcdefgh", true},
      {"four astral characters", "\xf0\x9f\x94\x91\xf0\x9f\x94\x92\xf0\x9f\x94\x93\xf0\x9f\x94\x94", true},
      {"letter plus combining accents that compose to seven", "e\xcc\x81" "bcdefg", false},
      {"ligature expands to two letters", "\xef\xac\x81" "bcdef", false},
      {"ligature and six letters expand to eight", "\xef\xac\x81" "bcdefg", true},
  };
  for (const Case& c : cases) EXPECT_EQ(passphrase_check(c.text).has_value(), c.ok) << c.what;
}

TEST(Passphrase, BlobShapesThatAreNotAValidSealAreRefusedByName) {
  auto sealed = seal_with_passphrase("correct horse", core::as_bytes("payload"));
  ASSERT_TRUE(sealed);
  // Sealing the same text twice must differ, since equal output would mean a repeated salt and
  // nonce.
  auto again = seal_with_passphrase("correct horse", core::as_bytes("payload"));
  EXPECT_NE(*sealed, *again);
  // Parts of the right length with arbitrary content: 16 bytes of salt, 12 of nonce and 17 of
  // body. A body of 16 is refused in the table, so at least one byte of content is needed.
  const std::string salt = core::base64url_encode(core::Bytes(16, 1));
  const std::string nonce = core::base64url_encode(core::Bytes(12, 2));
  const std::string body = core::base64url_encode(core::Bytes(17, 3));
  struct Case { std::string text; RxCode code; };
  // Shape errors are told apart from a failed opening. The last entry is well formed but was not
  // sealed with this passphrase, so it gets as far as wrong_passphrase. The one before it has its
  // salt in padded base64, which is not accepted in place of base64url.
  const std::vector<Case> cases = {
      {"rsec1:" + salt, "not_passphrase_blob"},
      {"ppk1:" + salt + "." + nonce, "corrupt_passphrase_blob"},
      {"ppk1:" + salt + "." + nonce + "." + body + "." + body, "corrupt_passphrase_blob"},
      {"ppk1:" + salt + ".." + body, "corrupt_passphrase_blob"},
      {"ppk1:" + core::base64url_encode(core::Bytes(15, 1)) + "." + nonce + "." + body, "corrupt_passphrase_blob"},
      {"ppk1:" + salt + "." + nonce + "." + core::base64url_encode(core::Bytes(16, 3)), "corrupt_passphrase_blob"},
      {"ppk1:" + core::base64_encode(core::Bytes(16, 1)) + "." + nonce + "." + body, "corrupt_passphrase_blob"},
      {"ppk1:" + salt + "." + nonce + "." + body, "wrong_passphrase"},
  };
  for (const Case& c : cases) EXPECT_EQ(passphrase_blob_open("correct horse", c.text).error(), c.code) << c.text;
  EXPECT_EQ(passphrase_blob_open("correct horsf", *sealed).error(), "wrong_passphrase");
  auto opened = passphrase_blob_open("correct horse", *again);
  ASSERT_TRUE(opened);
  EXPECT_EQ(core::as_chars(opened->view()), "payload");
}

TEST_F(SecretsTest, FirstPassphraseSealsTheFileThatNodeOpensAndAWrongOneChangesNothing) {
  ReceiverStore store = load_without_key();
  ASSERT_EQ(store.lock_reason, LockReason::set);
  EXPECT_EQ(receiver_store_set_passphrase(store, "short", "short").error(), "passphrase_too_short");
  // The two spellings look alike and normalise alike, yet they count as a mismatch: the entries
  // are compared as typed, before normalisation.
  EXPECT_EQ(receiver_store_set_passphrase(store, "caf\xc3\xa9-au-lait", "cafe\xcc\x81-au-lait").error(),
            "passphrase_mismatch");
  ASSERT_TRUE(receiver_store_set_passphrase(store, "\xef\xac\x81sh and chips", "\xef\xac\x81sh and chips"));
  EXPECT_EQ(store.mode, KeyStorageMode::passphrase);
  EXPECT_EQ(store.lock_reason, LockReason::none);
  const std::string file = slurp(secrets());
  ASSERT_TRUE(file.starts_with("ppk1:"));
  EXPECT_EQ(mode_of(secrets()), 0600u);

  REQUIRE_PEER(!pellacrest::testing::find_node().empty(), "node for the independent check of the passphrase file");
  // A separate implementation opens the file, so an error shared by sealing and opening here would
  // still be noticed. It receives the ligature form and must therefore normalise as well.
  EXPECT_EQ(run_node({"open-ppk1", secrets().string(), "\xef\xac\x81sh and chips"}),
            stored_secrets_serialize(*store.secrets).str());

  ReceiverStore locked = load_without_key();
  ASSERT_EQ(locked.lock_reason, LockReason::unlock);
  // A wrong passphrase leaves lock reason and file alone, so the right one can be tried next.
  EXPECT_EQ(passphrase_unlock(locked, "fish and chipz").error(), "wrong_passphrase");
  EXPECT_EQ(locked.lock_reason, LockReason::unlock);
  EXPECT_EQ(slurp(secrets()), file);
  // The plain letters unlock what the ligature sealed: both normalise alike.
  ASSERT_TRUE(passphrase_unlock(locked, "fish and chips"));
  EXPECT_EQ(locked.secrets->identity.device_id, store.secrets->identity.device_id);
  // Once the secrets are open there is nothing to unlock, and a correct passphrase is refused too.
  EXPECT_EQ(passphrase_unlock(locked, "fish and chips").error(), "bad_state");

  // Later edits stay sealed under the passphrase.
  ASSERT_TRUE(receiver_secrets_edit_a(locked, "rcv_9.t"));
  EXPECT_TRUE(slurp(secrets()).starts_with("ppk1:"));
}

TEST_F(SecretsTest, PassphraseOverTheKeyFileButNeverOverTheKeyStore) {
  // With the key in the key store, a passphrase is turned down and the store stays as it is.
  ReceiverStore sealed = load();
  ASSERT_EQ(sealed.mode, KeyStorageMode::sealed);
  EXPECT_EQ(receiver_store_set_passphrase(sealed, "long enough", "long enough").error(), "bad_state");

  // Starts again with an empty folder and key store for the second half, where a key file replaces
  // the key store.
  TearDown();
  SetUp();
  fs::create_directories(dir_);
  spit(dir_ / "receiver-master.key", std::string(32, 'k'));
  ReceiverStore store = load();
  ASSERT_EQ(store.mode, KeyStorageMode::file);
  const std::string id = store.secrets->identity.device_id;
  EXPECT_EQ(receiver_store_set_passphrase(store, "long enough", "long enougH").error(), "passphrase_mismatch");
  ASSERT_TRUE(receiver_store_set_passphrase(store, "long enough", "long enough"));
  EXPECT_EQ(store.mode, KeyStorageMode::passphrase);
  // The old sealing key has to leave memory, or a later edit could write the file under it again.
  // The key file itself stays on disk.
  EXPECT_FALSE(store.sealing_key);
  EXPECT_TRUE(slurp(secrets()).starts_with("ppk1:"));
  EXPECT_TRUE(fs::exists(dir_ / "receiver-master.key"));
  EXPECT_EQ(receiver_store_set_passphrase(store, "another one", "another one").error(), "bad_state");
  // A key source is at hand in this load, but the ppk1 file takes precedence and waits for its
  // passphrase. The identity has survived the change of protection.
  ReceiverStore reread = load();
  ASSERT_TRUE(passphrase_unlock(reread, "long enough"));
  EXPECT_EQ(reread.secrets->identity.device_id, id);
}

// ---- recovery ----

TEST_F(SecretsTest, RetryReadsAgainOnlyForKeyStoreAndIoReasons) {
  // Creates the sealed file and its key while the key store still answers; the failure set next
  // then affects an existing installation.
  load();
  keys_->fail_get(unreachable);
  ReceiverStore store = load();
  ASSERT_EQ(store.lock_reason, LockReason::keystore);
  EXPECT_EQ(receiver_secrets_check(store).error(), "keystore_unavailable");
  // Clearing the failure is the only change, so the success that follows comes from reading again
  // in the same store object.
  keys_->fail_get(std::nullopt);
  ASSERT_TRUE(receiver_secrets_check(store));
  EXPECT_EQ(store.lock_reason, LockReason::none);

  // The file is spoiled while the store is open, and an explicit read brings the lock reason up to
  // date. Reading junk again cannot help, hence bad_state instead of another attempt.
  spit(secrets(), "junk");
  receiver_secrets_read(store);
  ASSERT_EQ(store.lock_reason, LockReason::unreadable);
  EXPECT_EQ(receiver_secrets_check(store).error(), "bad_state");
}

TEST_F(SecretsTest, StartOverMovesTheOldFilesAsideAndBeginsWithANewIdentity) {
  ReceiverStore first = load();
  const std::string old_id = first.secrets->identity.device_id;
  spit(secrets(), "junk");
  fs::create_directories(dir_ / "receiver");
  const std::string suffix = fmt::format(".unreadable-{}", pinned_ms);
  // Occupies the name that the secrets file would be moved to. That file has to take -2, while the
  // other names are free and carry the bare suffix.
  spit(dir_ / ("receiver-secrets.bin" + suffix), "taken");
  DesktopConfig c = first.config;
  c.paired = PairedConfig{"personal", {}, {}, {}, {}};
  c.onsite.enabled = true;
  // Saves a pairing and enabled on-site access for the load below, so the test can show that
  // starting over clears them too.
  ASSERT_TRUE(receiver_config_write(first, c));

  ReceiverStore store = load();
  ASSERT_EQ(store.lock_reason, LockReason::unreadable);
  ASSERT_TRUE(receiver_keys_start_over(store));
  EXPECT_EQ(store.lock_reason, LockReason::none);
  EXPECT_NE(store.secrets->identity.device_id, old_id);
  EXPECT_EQ(slurp(dir_ / ("receiver-secrets.bin" + suffix)), "taken");
  EXPECT_EQ(slurp(dir_ / ("receiver-secrets.bin" + suffix + "-2")), "junk");
  EXPECT_TRUE(fs::is_directory(dir_ / ("receiver" + suffix)));
  // The marker must go aside as well. Left in place with no matching key, it would make the next
  // load report keystore_lost.
  EXPECT_TRUE(fs::exists(dir_ / ("receiver-master.key.in-os-keystore" + suffix)));
  EXPECT_FALSE(store.config.paired);
  EXPECT_FALSE(store.config.onsite.enabled);
  EXPECT_TRUE(slurp(secrets()).starts_with("rsec1:"));
  // Starting over is refused while the secrets are open, which protects a working identity from
  // being discarded.
  EXPECT_EQ(receiver_keys_start_over(store).error(), "bad_state");
}

TEST_F(SecretsTest, StartOverThatStillCannotOpenAnswersTheNewReason) {
  load();
  keys_->fail_get(unreachable);
  // Storing fails as well as reading, so a new key cannot be created either and the fresh start
  // stays locked.
  keys_->fail_set(unreachable);
  ReceiverStore store = load();
  ASSERT_EQ(store.lock_reason, LockReason::keystore);
  auto r = receiver_keys_start_over(store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keystore_unavailable");
  EXPECT_EQ(store.lock_reason, LockReason::keystore);
}

// Stands in for the program around the retry thread: it lends out the store under a lock and
// counts the reports. The thread and the test both use it, so it is held by shared_ptr.
class FakeRetryHost final : public KeystoreRetryHost {
 public:
  explicit FakeRetryHost(ReceiverStore store) : store_(std::move(store)) {}
  // The callback runs with the mutex held, so store and retrying flag change together. It must not
  // call reason or retrying, which take the same mutex that cannot be locked twice.
  bool with_receiver(const std::function<void(ReceiverStore&, bool&)>& fn) override {
    std::lock_guard lock(mutex_);
    fn(store_, retrying_);
    return true;
  }
  void push_state() override { ++pushes; }
  void keys_opened() override { ++opened; }
  void log_keys_locked() override { ++locked_logs; }
  // Takes the lock because the retry thread may be changing the store at this moment.
  LockReason reason() {
    std::lock_guard lock(mutex_);
    return store_.lock_reason;
  }
  bool retrying() {
    std::lock_guard lock(mutex_);
    return retrying_;
  }
  // Atomic, as the thread raises these counters outside the mutex while the test may be reading
  // them.
  std::atomic<int> pushes{0}, opened{0}, locked_logs{0};

 private:
  std::mutex mutex_;
  ReceiverStore store_;
  bool retrying_ = false;
};

TEST_F(SecretsTest, RetryThreadOpensTheSecretsWhenTheKeyStoreComesBack) {
  load();
  keys_->fail_get(unreachable);
  auto host = std::make_shared<FakeRetryHost>(load());
  ASSERT_EQ(host->reason(), LockReason::keystore);
  std::jthread t = receiver_keystore_retry(host, RetryPause{0, 20'000'000}, 10);
  ASSERT_TRUE(t.joinable());
  // The thread may already have finished on a slow machine, so a completed opening is accepted in
  // place of the running flag.
  EXPECT_TRUE(host->retrying() || host->opened == 1);
  // Leaves time for at least one failed attempt before the key store answers again; the check of
  // pushes below depends on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(70));
  keys_->fail_get(std::nullopt);
  // Waiting for the end first makes the counts final, with no need to poll.
  t.join();
  EXPECT_EQ(host->opened, 1);
  EXPECT_EQ(host->reason(), LockReason::none);
  EXPECT_FALSE(host->retrying());
  EXPECT_EQ(host->locked_logs, 0);
  EXPECT_GE(host->pushes, 2);  // the start, and each failed attempt
}

TEST_F(SecretsTest, RetryThreadGivesUpAfterItsAttemptsAndDoesNotStartForOtherReasons) {
  load();
  keys_->fail_get(unreachable);
  auto host = std::make_shared<FakeRetryHost>(load());
  std::jthread t = receiver_keystore_retry(host, RetryPause{0, 1'000'000}, 3);
  ASSERT_TRUE(t.joinable());
  t.join();
  EXPECT_EQ(host->opened, 0);
  EXPECT_EQ(host->locked_logs, 1);
  EXPECT_FALSE(host->retrying());
  // One push at the start, one for each of the 3 failed attempts and one on giving up, 5 in total.
  EXPECT_EQ(host->pushes, 1 + 3 + 1);

  // Waiting cannot supply a passphrase, so for this reason no thread starts: the returned object
  // is not joinable and the host sees no push.
  spit(secrets(), "ppk1:a.b.c");
  auto unlock_host = std::make_shared<FakeRetryHost>(load());
  ASSERT_EQ(unlock_host->reason(), LockReason::unlock);
  EXPECT_FALSE(receiver_keystore_retry(unlock_host, RetryPause{0, 1'000'000}, 3).joinable());
  EXPECT_FALSE(unlock_host->retrying());
  EXPECT_EQ(unlock_host->pushes, 0);
}

// At exit the thread is stopped in its pause and joined: it makes no further attempt or report
// into state that is about to go.
TEST_F(SecretsTest, RetryThreadStoppedInItsPauseEndsWithoutAnotherAttempt) {
  load();
  keys_->fail_get(unreachable);
  auto host = std::make_shared<FakeRetryHost>(load());
  // The pause is far longer than the test should run, so join can return promptly only if the stop
  // request interrupts it.
  std::jthread t = receiver_keystore_retry(host, RetryPause{3600, 0}, 10);
  ASSERT_TRUE(t.joinable());
  t.request_stop();
  t.join();
  EXPECT_EQ(host->pushes, 1);  // the start only
  EXPECT_EQ(host->opened, 0);
  EXPECT_EQ(host->locked_logs, 0);
  // The store keeps the reason it had before, as a stop is neither a success nor a final failure
  // to report.
  EXPECT_EQ(host->reason(), LockReason::keystore);
}

}  // namespace
}  // namespace pellacrest::receiver
