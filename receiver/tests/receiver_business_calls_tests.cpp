// The business pairing calls as built requests (register, poll, revoke), the console address, the
// handle reader, the identifier checks and the small helpers; the service addresses are compared
// with what Node's URL makes of the same inputs.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "receiver/keys/identity.hpp"
#include "receiver/pairing/business/business_calls.hpp"
#include "receiver/pairing/http/service_request.hpp"
#include "receiver/update/update_check.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// Builds the pairing requests without sending them and compares method, address, headers and body
// with exact values, using a freshly generated identity where a key is needed. The address tests
// run in two steps: fixed tables give the expected results, and then the same table and further
// inputs go through Node's URL, whose parse decides what the code must return. For that,
// node_parse writes the inputs to a file and reads back one object per input in the same order.
// The remaining tests cover the handle reader, the identifier limits, the room list and the small
// helpers.
StoredIdentity fresh_identity() {
  auto id = receiver_identity_generate();
  EXPECT_TRUE(id.has_value());
  return std::move(*id);
}

// Relay and environment are fixed, so the tests vary only the two values that decide about
// addresses.
ServiceEndpoints endpoints_for(std::string api, std::string web_origin) {
  return ServiceEndpoints{std::move(api), "wss://relay.pellacrest.app", "prod", std::move(web_origin)};
}

TEST(BusinessCalls, ApiUrlJoinDropsEveryTrailingSlash) {
  EXPECT_EQ(api_url_join("https://pellacrest.app/api//", "/receivers"), "https://pellacrest.app/api/receivers");
  EXPECT_EQ(api_url_join("https://pellacrest.app/api", "/receivers"), "https://pellacrest.app/api/receivers");
  // An empty base leaves the path alone; there is no last character to strip.
  EXPECT_EQ(api_url_join("", "/x"), "/x");
}

TEST(BusinessCalls, RegisterBodyByteForByte) {
  const StoredIdentity id = fresh_identity();
  // The name holds quotes and a two-byte UTF-8 character: the quotes must be escaped, while the
  // other bytes go into the body unchanged.
  auto request = business_register("https://pellacrest.app/api/", "Front \"desk\" \xC3\xA9", id);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->url, "https://pellacrest.app/api/receivers");
  EXPECT_EQ(request->headers, (core::HttpHeaders{{"content-type", "application/json"}}));
  EXPECT_TRUE(request->secret_headers.empty());
  // 87 characters are 65 bytes without padding: 63 bytes give 84 characters and the last two bytes
  // give three more.
  ASSERT_EQ(id.sig_pk_b64u.size(), 87u);
  // By the same count, 1623 characters are 1217 bytes.
  ASSERT_EQ(id.sealing.public_key.size(), 1623u);
  // The text is compared as a whole, which fixes the order of the members and the absence of
  // spaces.
  EXPECT_EQ(request->body, "{\"form\":\"desktop\",\"name\":\"Front \\\"desk\\\" \xC3\xA9\",\"sigPk\":\"" + id.sig_pk_b64u +
                               "\",\"pk\":\"" + id.sealing.public_key + "\",\"s\":1}");

  // Only the private key is damaged. The body carries public keys alone, yet registering must
  // fail, because this identity could not sign the poll that follows.
  StoredIdentity broken = id;
  broken.sig_pkcs8_b64u = SecretText("***");
  auto refused = business_register("https://pellacrest.app/api", "x", broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "bad_identity_key");
}

TEST(BusinessCalls, PollIsSignedOverLabelEnvironmentIdAndCode) {
  const StoredIdentity id = fresh_identity();
  // The id goes into the signed text as it is, with its slash, while the address below has it
  // escaped.
  const std::string text = business_poll_signing_text("prod", "rc/1", "K7Q2-9XPM");
  EXPECT_EQ(text, "pellacrest-v1-register|prod|rc/1|K7Q2-9XPM");

  auto request = business_poll("https://pellacrest.app/api/", id, "prod", "rc/1", "K7Q2-9XPM");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->url, "https://pellacrest.app/api/receivers/rc%2F1/poll");
  EXPECT_EQ(request->headers, (core::HttpHeaders{{"content-type", "application/json"}}));
  // The signature cannot be written down beforehand, since the key is new in each run. It is taken
  // from the parsed body, put into the expected text and then checked with the public key.
  const auto body = ordered_json::parse(*request->body);
  const std::string signature = body["signature"];
  EXPECT_EQ(*request->body, "{\"receiverId\":\"rc/1\",\"pk\":\"" + id.sealing.public_key + "\",\"signature\":\"" +
                                signature + "\",\"code\":\"K7Q2-9XPM\"}");

  // The public key is decoded from the identity itself, so this also proves that the stored halves
  // belong together.
  auto point = core::base64url_decode_strict(id.sig_pk_b64u);
  ASSERT_TRUE(point.has_value());
  auto key = core::P256PublicKey::from_sec1(*point);
  ASSERT_TRUE(key.has_value());
  const auto raw = core::base64url_decode_strict(signature);
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(key->verify(core::as_bytes(text), *raw).has_value());
  // A single added line break must make the check fail, which shows that exactly this text was
  // signed.
  EXPECT_FALSE(key->verify(core::as_bytes(text + "\n"), *raw).has_value());

  // The first value is not base64url at all. The second decodes well but gives 40 bytes that are
  // no key, so the two failures get different codes.
  const std::pair<std::string, std::string_view> broken_keys[] = {
      {"***", "corrupt_identity_pkcs8"},
      {core::base64url_encode(core::Bytes(40, 1)), "invalid_identity_keypair"},
  };
  for (const auto& [pkcs8, code] : broken_keys) {
    // A new copy for each round, so that one damaged key does not carry over to the next.
    StoredIdentity broken = id;
    broken.sig_pkcs8_b64u = SecretText(pkcs8);
    auto refused = business_poll("https://pellacrest.app/api", broken, "prod", "rc_1", "c");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), code);
  }
}

TEST(BusinessCalls, RevokeCarriesTheIdAsItIsAndTheTokenAsASecretHeader) {
  // The slash and the space become %2F and %20 in the address, but the device header keeps them
  // unescaped.
  auto request = business_revoke("https://pellacrest.app/api/", "rc/1 x", SecretText("rc_1.tok"));
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://pellacrest.app/api/receivers/rc%2F1%20x/revoke");
  // The request always has a JSON body, even with nothing to say, to match its content type.
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.headers,
            (core::HttpHeaders{{"content-type", "application/json"}, {"x-pellacrest-device", "rc/1 x"}}));
  ASSERT_EQ(request.secret_headers.size(), 1u);
  EXPECT_EQ(request.secret_headers[0].name, "x-pellacrest-device-token");
  EXPECT_EQ(request.secret_headers[0].prefix, "");
  // The token appears only here, so code that looks at the ordinary headers does not meet it.
  EXPECT_EQ(core::as_chars(request.secret_headers[0].secret->view()), "rc_1.tok");
}

// Expected addresses are what Node's URL gives (checked against Node itself below).
struct AdminCase {
  const char* api;
  // A missing code and an empty one are both expected to give no_code.
  std::optional<std::string> code;
  const char* expected;  // an address, or the error code
};
// Shared by the fixed test and the comparison with Node, which uses only the api column. Static,
// so the references and pointers handed out stay valid.
const std::vector<AdminCase>& admin_cases() {
  // The rows follow the URL standard: a backslash counts as a slash, tabs and line breaks are
  // dropped, outer spaces are trimmed and the default port disappears. An @ after the first slash
  // belongs to the path, so the host before it counts; an @ before that slash ends the user info,
  // so the host after it counts.
  static const std::vector<AdminCase> cases = {
      {"https://pellacrest.app/api", "K7Q2-9XPM", "https://pellacrest.app/app/receivers/new?code=K7Q2-9XPM"},
      {"https://pellacrest.app/api", "a b/&=?#", "https://pellacrest.app/app/receivers/new?code=a%20b%2F%26%3D%3F%23"},
      {"HTTPS://PELLACREST.APP:443/API", "c", "https://pellacrest.app/app/receivers/new?code=c"},
      {"https:\\\\pellacrest.app\\api", "c", "https://pellacrest.app/app/receivers/new?code=c"},
      {"https://pella\tcrest.app/a\npi", "c", "https://pellacrest.app/app/receivers/new?code=c"},
      {"  https://www.pellacrest.app/api  ", "c", "https://www.pellacrest.app/app/receivers/new?code=c"},
      {"https://pellacrest.app:8443/api", "c", "https://pellacrest.app:8443/app/receivers/new?code=c"},
      {"https://pellacrest.app/x@evil.example/api", "c", "https://pellacrest.app/app/receivers/new?code=c"},
      {"https://pellacrest.app\\@evil.example/api", "c", "https://pellacrest.app/app/receivers/new?code=c"},
      {"https://evil.example/@pellacrest.app/api", "c", "not_available"},
      {"https://pellacrest.app@evil.example/api", "c", "not_available"},
      {"https://evilpellacrest.app/api", "c", "not_available"},
      {"https://pellacrest.app.evil.example/api", "c", "not_available"},
      {"https://api.pellacrest.app/api", "c", "not_available"},
      {"http://pellacrest.app/api", "c", "not_available"},
      {"/api", "c", "not_available"},
      {"", "c", "not_available"},
      {"https://pellacrest.app/api", "", "no_code"},
      {"https://pellacrest.app/api", std::nullopt, "no_code"},
  };
  return cases;
}

TEST(BusinessCalls, AdminAddressOnlyOnTheServiceWebHost) {
  const auto endpoints_of = [](const char* api) { return endpoints_for(api, "https://pellacrest.app"); };
  for (const auto& c : admin_cases()) {
    auto got = business_admin_url(endpoints_of(c.api),
                                  c.code ? std::optional<std::string_view>(*c.code) : std::nullopt);
    // Address and error code share one column, so a single comparison covers both outcomes.
    EXPECT_EQ(got ? *got : std::string(got.error()), c.expected) << c.api;
  }
  // The compared host is the configured web origin's, never a built-in name.
  auto local = business_admin_url(endpoints_for("https://127.0.0.1:8443/api", "https://127.0.0.1:8443"), "c");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, "https://127.0.0.1:8443/app/receivers/new?code=c");
  // The public host is refused as soon as the configured web origin names another one.
  EXPECT_FALSE(business_admin_url(endpoints_for("https://pellacrest.app/api", "https://127.0.0.1:8443"), "c"));
}

TEST(BusinessCalls, ServiceUrlOrDefault) {
  const auto endpoints = endpoints_for("https://pellacrest.app/api", "https://pellacrest.app");
  const std::string fallback = "https://pellacrest.app/download/";
  // An accepted address comes back in normalized form: the host in lower case and a slash as the
  // path when there was none. Any other input gives the fallback, whether it fails on the scheme,
  // on user info, on the host or by being blank.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"https://pellacrest.app/d/x", "https://pellacrest.app/d/x"},
      {"https://WWW.pellacrest.app", "https://www.pellacrest.app/"},
      {"http://pellacrest.app/d", fallback},
      {"https://user@pellacrest.app/d", fallback},
      {"https://evilpellacrest.app/d", fallback},
      {"https://pellacrest.app.evil/d", fallback},
      {"   ", fallback},
      {std::nullopt, fallback},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(service_url_or_default(text ? std::optional<std::string_view>(*text) : std::nullopt, fallback, endpoints),
              expected)
        << text.value_or("(none)");
  }
}

// Node's URL over every input in one process: one object per input ({"ok": false} on failure).
std::vector<ordered_json> node_parse(const std::string& node, const std::vector<std::string>& inputs) {
  // The process id keeps test runs that happen at the same time from overwriting each other's
  // input.
  const fs::path file = fs::temp_directory_path() / ("service_url_inputs_" + std::to_string(::getpid()) + ".jsonl");
  {
    // The scope closes the stream, so all input is written out before Node opens the file.
    std::ofstream out(file, std::ios::binary);
    // Written as JSON strings, because some inputs contain real tabs and line breaks that would
    // otherwise split a line.
    for (const auto& in : inputs) out << ordered_json(in).dump() << '\n';
  }
  using pellacrest::testing::shell_quote;
  const fs::path script = fs::path(PELLACREST_SOURCE_DIR) / "tests/node/url_reference.mjs";
  const std::string text =
      pellacrest::testing::capture_stdout(shell_quote(node) + " " + shell_quote(script.string()) + " " +
                                          shell_quote(file.string()));
  fs::remove(file);
  std::vector<ordered_json> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) out.push_back(ordered_json::parse(line));
  return out;
}

// What the rules give when Node's URL does the parsing: the origin of the API base, then the
// console address on it, kept only when https, without user info, on the web host.
TEST(BusinessCalls, ServiceAddressesAgreeWithNode) {
  // Node is the reference here, so without it there is nothing to compare with.
  const std::string node = pellacrest::testing::find_node();
  REQUIRE_PEER(!node.empty(), "node (package nodejs)");
  const std::string web_host = "pellacrest.app";
  std::vector<std::string> apis;
  // Takes the inputs in table order; from here on, the index in apis ties each input to its parse
  // result.
  for (const auto& c : admin_cases()) apis.push_back(c.api);
  // Adds another scheme, an IPv6 host, a hexadecimal IPv4 host, user info that looks like a host
  // with a port, and a non-ASCII host. The last literal is split because the c after \xBC would
  // otherwise be read as another hex digit.
  apis.insert(apis.end(), {"wss://pellacrest.app/api", "https://[::1]:443/api", "https://0x7f.1/api",
                           "https://pellacrest.app:443@x/api", "https://b\xC3\xBC" "cher.de/api"});
  const auto parsed = node_parse(node, apis);
  ASSERT_EQ(parsed.size(), apis.size());

  std::vector<std::string> addresses;
  // Only parsed inputs yield an address, so this list can be shorter than apis. The loop below has
  // to follow the same rule.
  for (const auto& p : parsed) {
    if (p["ok"] == true) addresses.push_back(p["origin"].get<std::string>() + "/app/receivers/new?code=c");
  }
  const auto checked = node_parse(node, addresses);
  ASSERT_EQ(checked.size(), addresses.size());

  // Index into checked. It advances only for inputs that Node parsed; advancing it for a failed
  // one would shift all later comparisons by one.
  std::size_t next = 0;
  for (std::size_t i = 0; i < apis.size(); ++i) {
    const auto origin = api_origin(apis[i]);
    // Where Node finds no URL, the code must find no origin either, and there is no address to
    // compare.
    if (parsed[i]["ok"] != true) {
      EXPECT_FALSE(origin.has_value()) << apis[i];
      continue;
    }
    ASSERT_TRUE(origin.has_value()) << apis[i];
    EXPECT_EQ(*origin, parsed[i]["origin"].get<std::string>()) << apis[i];

    const auto& a = checked[next++];
    std::string expected = "not_available";
    // The host is compared without its port, so the table's case on port 8443 is still accepted.
    // Apart from the bare host, only the www name passes; a doubled www does not.
    if (a["ok"] == true && a["scheme"] == "https" && a["username"] == "" && a["password"] == "" &&
        (a["host"] == web_host || a["host"] == "www." + web_host))
      expected = a["href"].get<std::string>();
    const auto got = business_admin_url(endpoints_for(apis[i], "https://" + web_host), "c");
    EXPECT_EQ(got ? *got : std::string(got.error()), expected) << apis[i];
  }

  // Download and console addresses handed out by the service.
  const std::vector<std::string> candidates = {
      "https://pellacrest.app/d/p.tar.gz", "HTTPS://WWW.PELLACREST.APP/D", "https://pellacrest.app:443/a",
      "https://pellacrest.app:8443/a", "https:\\\\pellacrest.app\\a\\b", "https:pellacrest.app/x",
      "https://pella\tcrest.app/a\n", "  https://pellacrest.app/a b?q=1#f  ", "https://pellacrest.app/a@b",
      "https://pellacrest.app\\@evil.example/", "https://evil.example/@pellacrest.app",
      "https://pellacrest.app@evil.example/", "https://user:pw@pellacrest.app/", "https://:pw@pellacrest.app/",
      "https://evilpellacrest.app/", "https://pellacrest.app.evil.example/", "https://www.www.pellacrest.app/",
      "https://pellacrest.app./a", "https://pellacrest.%61pp/a", "https://xn--pellacrest.app/",
      "http://pellacrest.app/a", "wss://pellacrest.app/a", "/download/x", "//pellacrest.app/x",
      "\xC2\xA0https://pellacrest.app/", "https://[::1]/"};
  // One process for the whole list, in order, so resolved[i] belongs to candidates[i].
  const auto resolved = node_parse(node, candidates);
  ASSERT_EQ(resolved.size(), candidates.size());
  const auto endpoints = endpoints_for("https://pellacrest.app/api", "https://pellacrest.app");
  const std::string fallback = "https://pellacrest.app/download/";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& a = resolved[i];
    std::string expected = fallback;
    if (a["ok"] == true && a["scheme"] == "https" && a["username"] == "" && a["password"] == "" &&
        (a["host"] == web_host || a["host"] == "www." + web_host))
      expected = a["href"].get<std::string>();
    // Both functions must agree: this one takes the web host from the endpoints, while url_resolve
    // is given it directly.
    EXPECT_EQ(service_url_or_default(candidates[i], fallback, endpoints), expected) << candidates[i];
    EXPECT_EQ(url_resolve(candidates[i], fallback, web_host), expected) << candidates[i];
  }
}

TEST(BusinessCalls, HandleReader) {
  // 63 characters is the longest handle accepted; one more is refused, both alone and inside a
  // link.
  const std::string h63(63, 'a');
  // In a link the handle follows /b/ and must end the path, apart from one slash, a query or a
  // fragment. So acme/more and acme// give nothing, while -bad is passed over and the later
  // /b/good is found. The host of the link plays no part. A plain handle is trimmed and
  // lower-cased first.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"acme", "acme"},
      {"  ACME  ", "acme"},
      {"acme-co2", "acme-co2"},
      {"https://pellacrest.app/b/acme?ref=mail", "acme"},
      {"https://pellacrest.app/b/acme/#x", "acme"},
      {"pellacrest.app/b/Acme/", "acme"},
      {"acme/", "acme"},
      {"acme/?x", "acme"},
      {"https://x/b/-bad/b/good", "good"},
      {"https://x/b/acme/more", std::nullopt},
      {"https://x/b/acme//", std::nullopt},
      {"https://x/acme", std::nullopt},
      {"acme.example", std::nullopt},
      {h63, h63},
      {h63 + "a", std::nullopt},
      {"https://x/b/" + h63 + "a", std::nullopt},
      {"-acme", std::nullopt},
      {"ac me", std::nullopt},
      {"ac_me", std::nullopt},
      {"\xC3\xA4" "cme", std::nullopt},
      {"\xE2\x84\xAA" "acme", "kacme"},  // KELVIN SIGN lower-cases to "k"
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(business_handle_parse(text), expected) << text;
}

TEST(BusinessCalls, IdentifierChecks) {
  EXPECT_TRUE(business_receiver_id_valid("rc_1"));
  EXPECT_TRUE(business_receiver_id_valid(std::string(64, 'r')));
  // The limit is inclusive: 64 characters pass and 65 do not.
  EXPECT_FALSE(business_receiver_id_valid(std::string(65, 'r')));
  EXPECT_FALSE(business_receiver_id_valid(""));
  // Control characters are refused because the id is sent as a header value, where a line break
  // would begin a new header.
  EXPECT_FALSE(business_receiver_id_valid("rc\n1"));
  EXPECT_FALSE(business_receiver_id_valid("rc\x7f"));
  EXPECT_TRUE(business_token_valid(std::string(512, 't')));
  // One character over the limit of 512.
  EXPECT_FALSE(business_token_valid(std::string(513, 't')));
  EXPECT_FALSE(business_token_valid("a.b\r\nx-evil: 1"));
  EXPECT_FALSE(business_token_valid(""));
  // The form is bz_ and exactly 22 base64url characters. This one ends in an underscore, so the
  // spare bits of the last character need not be zero.
  EXPECT_TRUE(business_org_id_valid("bz_AAAAAAAAAAAAAAAAAAAA-_"));
  EXPECT_FALSE(business_org_id_valid("bz_AAAAAAAAAAAAAAAAAAAA-"));
  EXPECT_FALSE(business_org_id_valid("bz_AAAAAAAAAAAAAAAAAAAA-_x"));
  // Here the length is right, but + and / are not in the base64url alphabet.
  EXPECT_FALSE(business_org_id_valid("bz_AAAAAAAAAAAAAAAAAAAA+/"));
  EXPECT_FALSE(business_org_id_valid("bx_AAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_FALSE(business_org_id_valid("bz_x"));
  EXPECT_FALSE(business_org_id_valid(""));
}

// Sets the id alone, the value the tests below compare; the other members keep their defaults.
RoomRefDto room(std::string id) {
  RoomRefDto r;
  r.id = std::move(id);
  return r;
}

// Keeps the order of the list, so a comparison also shows where a room ended up.
std::vector<std::string> ids(const std::vector<RoomRefDto>& rooms) {
  std::vector<std::string> out;
  for (const auto& r : rooms) out.push_back(r.id);
  return out;
}

TEST(BusinessCalls, RoomsAddReplacesMovesAndLimits) {
  // The old b is taken out and the new one goes to the end: a, b, c becomes a, c, b.
  auto added = rooms_add({room("a"), room("b"), room("c")}, room("b"));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(ids(*added), (std::vector<std::string>{"a", "c", "b"}));

  std::vector<RoomRefDto> full;
  for (int i = 0; i < 32; ++i) full.push_back(room("r" + std::to_string(i)));
  // Works on a full list because the old r0 leaves first: 32 becomes 31, then 32 again, and r1
  // moves to the front.
  auto replaced = rooms_add(full, room("r0"));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->size(), 32u);
  EXPECT_EQ(replaced->back().id, "r0");
  EXPECT_EQ(replaced->front().id, "r1");

  // A new id has nothing to replace and would make 33.
  auto refused = rooms_add(full, room("new"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "too_many_rooms");
  // With 31 rooms left the same kind of addition fits again.
  full.pop_back();
  EXPECT_TRUE(rooms_add(full, room("new")).has_value());
}

TEST(BusinessCalls, KeysGuardsAndSmallHelpers) {
  // Three update codes share one text. An empty optional means that the code has no text of its
  // own and the caller must decide what to show.
  const std::pair<const char*, std::optional<std::string_view>> keys[] = {
      {"handle", "pairing.errorHandle"},     {"lookup", "pairing.errorLookup"},
      {"bad_link", "pairing.errorInvalidLink"}, {"business_paired", "error.businessPaired"},
      {"already_paired", "error.alreadyPaired"}, {"update_network", "update.error"},
      {"update_bad_response", "update.error"}, {"update_failed", "update.error"},
      {"network", std::nullopt},             {"status 503", std::nullopt},
      {"provision", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& [code, key] : keys) EXPECT_EQ(pairing_error_key(code), key) << code;

  // Only a business pairing stands in the way; a personal one or none lets the caller go on.
  EXPECT_EQ(business_paired_guard("business"), std::optional<std::string_view>("business_paired"));
  EXPECT_EQ(business_paired_guard("personal"), std::nullopt);
  EXPECT_EQ(business_paired_guard(std::nullopt), std::nullopt);

  // Cuts at the first dot. Text without a dot comes back whole, and a leading dot gives an empty
  // text.
  EXPECT_EQ(text_before_dot("rc_9.sig.x"), "rc_9");
  EXPECT_EQ(text_before_dot("rc_9"), "rc_9");
  EXPECT_EQ(text_before_dot(".x"), "");

  // The form with only a stage starts from an empty state, so nothing of an earlier pairing
  // remains.
  const PairingState fresh = pairing_state_with_stage("code");
  EXPECT_EQ(fresh.stage, "code");
  EXPECT_FALSE(fresh.receiverId || fresh.code || fresh.expiresAt || fresh.error);
  PairingState current = fresh;
  current.code = "K";
  // The form with a state changes the stage and carries the rest over, here the code K.
  const PairingState moved = pairing_state_with_stage(current, "polling");
  EXPECT_EQ(moved.stage, "polling");
  EXPECT_EQ(moved.code, "K");
}

TEST(ServiceRequests, BuildersAndJsonParse) {
  const auto get = http_get_json("https://x/a");
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.headers, (core::HttpHeaders{{"accept", "application/json"}}));
  // A body that is absent, not merely empty.
  EXPECT_FALSE(get.body.has_value());
  // The method is passed through, so the same builder serves requests other than POST.
  const auto post = http_json_request("DELETE", "https://x/b", "{}");
  EXPECT_EQ(post.method, "DELETE");
  EXPECT_EQ(post.headers, (core::HttpHeaders{{"content-type", "application/json"}}));
  EXPECT_EQ(post.body, "{}");
  EXPECT_TRUE(json_parse_or_invalid(R"({"a":1})").has_value());
  EXPECT_EQ(json_parse_or_invalid("{nope").error(), "invalid_json");
  // An empty reply is invalid too and does not count as a null value.
  EXPECT_EQ(json_parse_or_invalid("").error(), "invalid_json");
  // Nesting past the reading rules' budget is an invalid reply, however large (240,012 bytes
  // is under the reply cap and once overflowed the stack).
  EXPECT_TRUE(json_parse_or_invalid(std::string(127, '[') + std::string(127, ']')));
  // The surrounding object adds a level, so the smallest case is 129 deep, while 127 plain arrays
  // pass just above.
  for (std::size_t levels : {128u, 60000u, 120000u}) {
    const std::string reply = "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"b\":1}";
    // The fixed parts are 5 and 7 characters, so 120000 levels give 2 * 120000 + 12 = 240012
    // bytes.
    EXPECT_EQ(reply.size(), 2 * levels + 12);
    EXPECT_EQ(json_parse_or_invalid(reply).error(), "invalid_json") << levels;
  }
}

}  // namespace
}  // namespace pellacrest::receiver
