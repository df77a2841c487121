// The generative providers against the loopback stand-in tests/peers/ai_providers.py: each
// kind's exact request, its answers and error envelopes, time-outs, TLS and redirects; DeepL;
// the generative guard end to end; the endpoint probe; native tool calls of the setup chat.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ai/assistant/assistant_chat.hpp"
#include "ai/pipeline/generate_guard.hpp"
#include "ai/probe/endpoint_probe.hpp"
#include "ai/provider/translators.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "core/ascii.hpp"
#include "ai/tests/recorded_requests.hpp"
#include "tests/support/closed_port.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::ai {
namespace {

using connectors::testing::PeerProcess;
using connectors::testing::TempDir;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Drives the providers over real HTTP against a local Python peer and checks both sides: the
// result the caller gets and the request the peer wrote to a file. The fixture starts a peer for
// each test. The first part of the URL path is a mode that tells the peer how to behave, so a test
// picks a failure by its base address. Tables run the same checks over the provider kinds, from
// single translations up to the guarded pipeline, the endpoint probe and a tool call with its
// result. Recorded requests pile up during a test, so checks look at the last one or count from a
// remembered size.
constexpr std::string_view kKey = "sk-test-key";
using Generative = std::variant<SlotDisabled, RuntimeLocalGenerative, RuntimeByok>;

// Imports the module as well as starting the interpreter, because a cut-down Python may lack
// http.server.
bool python_present() {
  return connectors::testing::run_command({"/usr/bin/python3", "-c", "import http.server"}) == 0;
}

using pellacrest::test::closed_port;

struct Kind {
  const char* name;
  // A plain function pointer is enough, as the lambdas in the table capture nothing.
  Generative (*make)(const std::string& base, SharedSecret key);
  const char* path;  // what the stand-in sees after "/<mode>/"
};

// The base address is set explicitly, so these providers do not use the defaults from endpoints().
Generative byok(ByokKind kind, const std::string& base, SharedSecret key, std::string model = "m-1") {
  return RuntimeByok{kind, std::move(model), std::move(key), base};
}

// The order matters: tests pick entries by index, 1 for openai, 5 for anthropic and 6 for gemini.
// The local entry ignores the key it is given. DeepL has other requests and its own test.
const Kind kKinds[] = {
    {"local", [](const std::string& b, SharedSecret) -> Generative { return RuntimeLocalGenerative{b, "m-1", nullptr}; },
     "chat/completions"},
    {"openai", [](const std::string& b, SharedSecret k) { return byok(ByokKind::open_ai, b, k); }, "chat/completions"},
    {"deepseek", [](const std::string& b, SharedSecret k) { return byok(ByokKind::deep_seek, b, k); },
     "chat/completions"},
    {"openrouter", [](const std::string& b, SharedSecret k) { return byok(ByokKind::open_router, b, k); },
     "chat/completions"},
    {"custom", [](const std::string& b, SharedSecret k) { return byok(ByokKind::custom_open_ai_compat, b, k); },
     "chat/completions"},
    {"anthropic", [](const std::string& b, SharedSecret k) { return byok(ByokKind::anthropic, b, k); }, "messages"},
    {"gemini", [](const std::string& b, SharedSecret k) { return byok(ByokKind::gemini, b, k); },
     "models/m-1:generateContent"},
};

class ProviderPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before start(), which runs this interpreter.
    REQUIRE_PEER(python_present(), "/usr/bin/python3 (package python3)");
    start(peer_, {});
  }

  // Returns nothing and fills a reference, because the ASSERT macros need a void function. A
  // failed ASSERT leaves just this helper, not the test that called it. Peers started in one test
  // write to the same record file.
  void start(std::unique_ptr<PeerProcess>& peer, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/ai_providers.py",
                                     "--record", dir_ / "requests.jsonl"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer = std::make_unique<PeerProcess>(argv);
    ASSERT_TRUE(peer->ready());
  }

  // The port differs from run to run, so addresses are built after the peer is up.
  std::string base(const std::string& mode) const {
    return "http://127.0.0.1:" + std::to_string(peer_->port()) + "/" + mode + "/";
  }

  // Replaces the published addresses. Each one has its own path, so a recorded request shows which
  // default was chosen. The last two are DeepL's paid and free endpoints.
  AiEndpoints endpoints() const {
    const std::string b = "http://127.0.0.1:" + std::to_string(peer_->port());
    return {b + "/ok/openai/", b + "/ok/anthropic/", b + "/ok/gemini/", b + "/ok/deepseek/", b + "/ok/openrouter/",
            b + "/ok/paid", b + "/ok/free"};
  }

  // The error text is read only when there is an error. A failed build is recorded as a test
  // failure and gives a null pointer.
  std::unique_ptr<Translator> translator(const Generative& g, std::chrono::milliseconds timeout = 5000ms) {
    auto t = build_translator(g, timeout, rt_, endpoints());
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().text);
    return t ? std::move(*t) : nullptr;
  }

  // Wraps the arguments in a request and blocks until the task is done, so the request is already
  // recorded when a test looks for it.
  std::expected<TranslateOutput, AiError> translate(Translator& t, std::string text, std::string lang = "de",
                                                    std::optional<std::string> context = std::nullopt) {
    TranslateRequest req;
    req.text = std::move(text);
    req.target_lang = std::move(lang);
    req.context = std::move(context);
    return rt_.block_on(t.translate(std::move(req)));
  }

  // Reads the file anew at each call and returns the requests since the start of the test, oldest
  // first.
  std::vector<ordered_json> requests() const { return testing::read_recorded_requests(dir_ / "requests.jsonl"); }

  static std::optional<std::string> header(const ordered_json& req, std::string_view name) {
    return testing::recorded_header(req, name);
  }

  // ordered_json keeps the order of the text, so comparing this list checks the order of the
  // fields as well as their names.
  static std::vector<std::string> keys(const ordered_json& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
  }

  // Only the generative slot is filled; the rest stays at the defaults.
  std::shared_ptr<const AiEngines> engines(Generative g) {
    AiRuntimeConfig config = ai_runtime_default();
    config.generative = std::move(g);
    auto e = build_ai_engines(config, rt_, endpoints());
    EXPECT_TRUE(e.has_value());
    return e ? *e : nullptr;
  }

  // Members are destroyed in reverse order: the peer goes first, then the directory that holds its
  // record file.
  core::Runtime rt_;
  TempDir dir_;
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(ProviderPeerTest, EachKindSendsItsExactRequest) {
  const auto key = make_shared_secret(kKey);
  for (const auto& kind : kKinds) {
    auto t = translator(kind.make(base("ok"), key));
    // Earlier kinds have left their requests in the file, so the two new ones are found from this
    // index on.
    const std::size_t before = requests().size();
    const auto with = translate(*t, "Hallo [[LINK_1]]", "de", std::string("Subject: Re\n\nEarlier text"));
    // A context of blanks must give the same request as no context, which the user message built
    // with nullopt checks below.
    const auto without = translate(*t, "Hallo", "de", std::string(" \n "));
    ASSERT_TRUE(with) << kind.name << " " << ai_error_code(with.error()) << " " << with.error().text;
    ASSERT_TRUE(without) << kind.name;
    // The peer answers with the target language in angle brackets before the text, so the expected
    // translation is known exactly.
    EXPECT_EQ(with->translated_text, "<de> Hallo [[LINK_1]]") << kind.name;
    EXPECT_EQ(with->clean_chat_body, "Hallo [[LINK_1]]");
    EXPECT_EQ(with->detected_lang, "de");

    const auto reqs = requests();
    // One request for each translation, so the order in the file matches the order of the calls.
    ASSERT_EQ(reqs.size(), before + 2) << kind.name;
    const std::string user_with =
        translation_user_message("Hallo [[LINK_1]]", "de", std::string("Subject: Re\n\nEarlier text"));
    const std::string user_without = translation_user_message("Hallo", "de", std::nullopt);
    // Guards the comparison itself: without a context, not even the sentence that explains the
    // block may be there.
    EXPECT_EQ(user_without.find("translation_context"), std::string::npos);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& req = reqs[before + i];
      const std::string& user = i == 0 ? user_with : user_without;
      EXPECT_EQ(req["method"], "POST");
      EXPECT_EQ(req["path"], std::string("/ok/") + kind.path) << kind.name;
      EXPECT_EQ(header(req, "Content-Type"), "application/json");
      // The record holds the body as a string, so it is parsed a second time.
      const auto body = ordered_json::parse(req["body"].get<std::string>());
      const std::string k(kind.name);
      // Anthropic takes the system text as a field of its own, and the key in x-api-key. The
      // missing Authorization header shows that the key is not sent twice.
      if (k == "anthropic") {
        EXPECT_EQ(header(req, "x-api-key"), std::string(kKey));
        EXPECT_EQ(header(req, "anthropic-version"), "2023-06-01");
        EXPECT_EQ(header(req, "Authorization"), std::nullopt);
        EXPECT_EQ(keys(body), (std::vector<std::string>{"model", "max_tokens", "system", "messages", "temperature"}));
        EXPECT_EQ(body["system"], kTranslationSystemText);
        // The user text goes through ordered_json, so that its line breaks are escaped before it
        // is pasted into the expected JSON.
        EXPECT_EQ(body["messages"], ordered_json::parse(R"([{"role":"user","content":)" + ordered_json(user).dump() + "}]"));
        EXPECT_EQ(body["max_tokens"], 4096);
        EXPECT_EQ(body["temperature"], 0);
      } else if (k == "gemini") {
        // Gemini wraps texts in "parts" and has its own key header.
        EXPECT_EQ(header(req, "x-goog-api-key"), std::string(kKey));
        EXPECT_EQ(header(req, "Authorization"), std::nullopt);
        EXPECT_EQ(keys(body), (std::vector<std::string>{"systemInstruction", "contents", "generationConfig"}));
        EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], kTranslationSystemText);
        EXPECT_EQ(body["contents"][0]["parts"][0]["text"], user);
        // Comparing the dump pins the spelling 0.0 too; a comparison of JSON numbers would accept
        // 0 as equal.
        EXPECT_EQ(body["generationConfig"].dump(), R"({"temperature":0.0,"maxOutputTokens":4096})");
      } else {
        // The local entry has a null key and must send no Authorization header at all, not an
        // empty bearer.
        EXPECT_EQ(header(req, "Authorization"),
                  k == "local" ? std::nullopt : std::optional<std::string>("Bearer " + std::string(kKey)));
        // The five kinds with the chat/completions path share this body, with the system text as
        // the first message.
        EXPECT_EQ(keys(body), (std::vector<std::string>{"model", "messages", "temperature", "max_tokens", "stream"}));
        EXPECT_EQ(body["messages"][0]["role"], "system");
        EXPECT_EQ(body["messages"][0]["content"], kTranslationSystemText);
        EXPECT_EQ(body["messages"][1]["content"], user);
        EXPECT_EQ(body["messages"].size(), 2u);
        EXPECT_EQ(body["max_tokens"], 4096);
        // Asks for the whole answer at once and not as a stream of events.
        EXPECT_EQ(body["stream"], false);
        EXPECT_EQ(body["temperature"], 0);
      }
      // Gemini names the model in the path, which was compared above.
      if (k != "gemini") {
        EXPECT_EQ(body["model"], "m-1");
      }
    }
  }
}

// Models often put JSON in a code fence although they were asked for bare JSON. Both forms must
// give the same texts for each kind.
TEST_F(ProviderPeerTest, FencedAndBareAnswersReadAlike) {
  for (const auto& kind : kKinds) {
    auto bare = translator(kind.make(base("ok"), make_shared_secret(kKey)));
    auto fenced = translator(kind.make(base("fenced"), make_shared_secret(kKey)));
    const auto a = translate(*bare, "Guten Tag");
    const auto b = translate(*fenced, "Guten Tag");
    ASSERT_TRUE(a && b) << kind.name;
    EXPECT_EQ(a->translated_text, b->translated_text);
    EXPECT_EQ(a->clean_chat_body, b->clean_chat_body);
  }
}

TEST_F(ProviderPeerTest, AnswersAndErrorEnvelopesGiveTheirCodes) {
  struct Case {
    const char* mode;
    const char* code;
  };
  // The codes are the same for all kinds in the table, so callers need not know the provider. Here
  // 400key and 404model get their specific codes, while 429, 500 and a redirect end as
  // provider_error.
  const Case cases[] = {
      {"401", "auth_failed"},          {"403", "auth_failed"},       {"400key", "auth_failed"},
      {"404model", "model_not_found"}, {"429", "provider_error"},    {"500", "provider_error"},
      {"504", "timeout"},              {"nonjson", "invalid_output"}, {"empty", "invalid_output"},
      {"bodynonjson", "provider_error"}, {"sse", "provider_error"},  {"redirect", "provider_error"},
      {"big", "invalid_output"},
  };
  // A new translator for each pair: 7 kinds and 13 modes make 91 calls.
  for (const auto& kind : kKinds) {
    for (const auto& c : cases) {
      auto t = translator(kind.make(base(c.mode), make_shared_secret(kKey)));
      const std::size_t before = requests().size();
      const auto start = std::chrono::steady_clock::now();
      const auto r = translate(*t, "Hallo");
      ASSERT_FALSE(r) << kind.name << " " << c.mode;
      EXPECT_EQ(ai_error_code(r.error()), c.code) << kind.name << " " << c.mode;
      // Error texts can end up in logs or on screen, so the key must not be in them, whatever the
      // peer sent back.
      EXPECT_EQ(r.error().text.find(kKey), std::string::npos);
      // One request each: no retry after 429, no redirect followed.
      EXPECT_EQ(requests().size(), before + 1) << kind.name << " " << c.mode;
      // Well below the 5 s limit of the translator, so these errors come from the answer and not
      // from running into the time-out.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << kind.name << " " << c.mode;
    }
    // The local kind sends no key, so a wrong one cannot be tested there.
    if (std::string(kind.name) != "local") {
      auto wrong = translator(kind.make(base("ok"), make_shared_secret("sk-wrong")));
      EXPECT_EQ(ai_error_code(translate(*wrong, "Hallo").error()), "auth_failed") << kind.name;
    }
  }
  // Empty content, through ModelJson's reader.
  auto t = translator(kKinds[1].make(base("empty"), make_shared_secret(kKey)));
  EXPECT_EQ(translate(*t, "x").error().text, "empty model response");
}

TEST_F(ProviderPeerTest, DelaysTimeOutAndUnreachableEndpointsFail) {
  for (const std::string mode : {"delay-3000", "trickle-200"}) {
    // One kind for each request format: chat/completions, messages and generateContent.
    for (const auto& kind : {kKinds[1], kKinds[5], kKinds[6]}) {
      // The limit of 800 ms covers the whole call, so in both modes it must end the wait.
      auto t = translator(kind.make(base(mode), make_shared_secret(kKey)), 800ms);
      const auto start = std::chrono::steady_clock::now();
      const auto r = translate(*t, "Hallo");
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r) << mode << " " << kind.name;
      EXPECT_EQ(ai_error_code(r.error()), "timeout") << mode << " " << kind.name;
      // The lower bound shows that the call really waited for its limit, with 50 ms allowed for
      // timers. The upper bound lies below the 3 s of the first mode, so waiting for the late
      // answer would fail.
      EXPECT_GE(took, 750ms);
      EXPECT_LT(took, 2500ms);
    }
  }
  // Nothing listens on this port, so the connection is refused at once.
  auto closed = translator(kKinds[1].make("http://127.0.0.1:" + std::to_string(closed_port()) + "/",
                                          make_shared_secret(kKey)));
  EXPECT_EQ(ai_error_code(translate(*closed, "Hallo").error()), "unreachable");

  // Checked here and not at the start, because the parts above do not need openssl.
  REQUIRE_PEER(connectors::testing::file_exists("/usr/bin/openssl"), "the openssl command (package openssl)");
  // The certificate names the right address, so what is wrong with it is its unknown issuer and
  // not the host name.
  ASSERT_TRUE(connectors::testing::make_self_signed(dir_, "self", "IP:127.0.0.1"));
  std::unique_ptr<PeerProcess> tls;
  // A second peer with TLS runs beside the one from SetUp and has its own port.
  start(tls, {"--tls", dir_ / "self.crt", dir_ / "self.key"});
  auto t = translator(kKinds[1].make("https://127.0.0.1:" + std::to_string(tls->port()) + "/ok/",
                                     make_shared_secret(kKey)));
  // A failed handshake counts as not reaching the endpoint, the same code as a closed port.
  EXPECT_EQ(ai_error_code(translate(*t, "Hallo").error()), "unreachable");
}

TEST_F(ProviderPeerTest, ModelNameStaysOneSegment) {
  struct Case {
    std::string model;
    std::string segment;
  };
  // A raw model name could climb to another path, add a query or cut the URL at "#". The last case
  // also loses its "models/" prefix, as the path already contains it.
  const Case cases[] = {
      {"a/../x?y#z", "a%2F..%2Fx%3Fy%23z"},
      {"..", "%2E%2E"},
      {"models/gemini-1.5 pro", "gemini-1.5%20pro"},
  };
  for (const auto& c : cases) {
    auto t = translator(byok(ByokKind::gemini, base("ok"), make_shared_secret(kKey), c.model));
    ASSERT_TRUE(translate(*t, "Hallo")) << c.model;
    EXPECT_EQ(requests().back()["path"], "/ok/models/" + c.segment + ":generateContent");
    AiRuntimeConfig config = ai_runtime_default();
    // The OpenAI probe puts the model in its path too, so the same names are tried there. It keeps
    // the prefix, so "models/gemini-1.5 pro" becomes "models%2Fgemini-1.5%20pro".
    config.generative = byok(ByokKind::open_ai, base("ok"), make_shared_secret(kKey), c.model);
    ASSERT_TRUE(rt_.block_on(probe_ai_endpoint(config, AiSlot::generative, 2000ms, rt_, endpoints())));
    // Equal text in the record also shows that no layer on the way resolved ".." or decoded the
    // escapes.
    EXPECT_EQ(requests().back()["path"], "/ok/models/" + percent_encode_segment(c.model));
  }
}

TEST_F(ProviderPeerTest, DeepLCodesEndpointsAndStatuses) {
  struct Case {
    const char* lang;
    const char* code;
  };
  const Case codes[] = {{"PT", "PT-PT"}, {"pt-BR", "PT-BR"}, {"zh", "ZH-HANS"}, {"zh-CN", "ZH-HANS"},
                        {"zh-Hant", "ZH-HANT"}, {"fr", "FR"}, {"en", "EN-US"}, {"de-at", "DE"}};
  auto t = translator(byok(ByokKind::deep_l, base("ok"), make_shared_secret(kKey)));
  for (const auto& c : codes) {
    const auto r = translate(*t, "Hallo Welt", c.lang, std::string("ctx"));
    ASSERT_TRUE(r) << c.lang;
    // The peer puts the code it received before the text, so this checks what was sent and not
    // just the mapping function.
    EXPECT_EQ(r->translated_text, std::string("<") + c.code + "> Hallo Welt");
    EXPECT_EQ(r->clean_chat_body, "Hallo Welt");
    EXPECT_EQ(r->detected_lang, "de");
    const auto req = requests().back();
    EXPECT_EQ(req["path"], "/ok/v2/translate");
    EXPECT_EQ(header(req, "Authorization"), "DeepL-Auth-Key " + std::string(kKey));
    // DeepL gets the text and the context in separate fields, without the tags and the
    // instructions that the chat models need.
    EXPECT_EQ(req["body"], std::string(R"({"text":["Hallo Welt"],"target_lang":")") + c.code + R"(","context":"ctx"})");
  }
  // No base URL: the key picks the endpoint; a configured one loses its trailing "/".
  auto free_plan = translator(RuntimeByok{ByokKind::deep_l, "", make_shared_secret("k:fx"), std::nullopt});
  // The result is ignored: the peer does not accept this key, and only the path matters here. The
  // ending ":fx" selects the free endpoint.
  translate(*free_plan, "x");
  EXPECT_EQ(requests().back()["path"], "/ok/free/v2/translate");
  auto paid = translator(RuntimeByok{ByokKind::deep_l, "", make_shared_secret(kKey), std::nullopt});
  ASSERT_TRUE(translate(*paid, "x"));
  EXPECT_EQ(requests().back()["path"], "/ok/paid/v2/translate");
  // An unreadable answer is invalid_output here, whereas the chat providers give provider_error
  // for the same mode.
  const std::pair<const char*, const char*> statuses[] = {
      {"456", "provider_error"}, {"403", "auth_failed"}, {"429", "provider_error"}, {"bodynonjson", "invalid_output"}};
  for (const auto& [mode, code] : statuses) {
    auto d = translator(byok(ByokKind::deep_l, base(mode), make_shared_secret(kKey)));
    EXPECT_EQ(ai_error_code(translate(*d, "x").error()), code) << mode;
  }
}

TEST_F(ProviderPeerTest, GenerateGuardedMasksRestoresAndRefuses) {
  // The link has a query and the address is followed by a full stop, so the test also shows where
  // each placeholder must end.
  const std::string text = "Bitte lies https://example.com/a?b=1 und schreib an bob@example.org.";
  const std::string context = "From anna@example.net, see https://intra.example/x\nand more";
  auto e = engines(byok(ByokKind::open_ai, base("ok"), make_shared_secret(kKey)));
  const auto r = rt_.block_on(pipeline_generate_guarded(e, text, "en", context));
  ASSERT_TRUE(r) << ai_error_code(r.error()) << " " << r.error().text;
  // The model saw placeholders, yet the caller gets the real link and address back in their
  // places.
  EXPECT_EQ(*r, "<en> " + text);
  const auto body = ordered_json::parse(requests().back()["body"].get<std::string>());
  // The first message is the system text and the second holds the mail with its context.
  const std::string user = body["messages"][1]["content"];
  // Contacts in the mail get numbered placeholders, because they must be put back afterwards.
  // Those in the context get plain labels, as nothing from the context may return.
  EXPECT_NE(user.find("Bitte lies [[LINK_1]] und schreib an [[EMAIL_1]]."), std::string::npos);
  EXPECT_NE(user.find("From [e-mail address], see [link]\n"), std::string::npos);
  // Each host in the mail and the context contains this word, so one search shows that none was
  // sent.
  EXPECT_EQ(user.find("example"), std::string::npos);

  // This mode loses placeholders. A translation without its link is refused, not passed on
  // incomplete.
  auto drop = engines(byok(ByokKind::anthropic, base("drop"), make_shared_secret(kKey)));
  EXPECT_EQ(ai_error_code(rt_.block_on(pipeline_generate_guarded(drop, text, "en", std::nullopt)).error()),
            "integrity_rejected");

  // The stand-in appends the context: its 24-character line is refused, 23 characters pass.
  auto echo = engines(byok(ByokKind::gemini, base("echo"), make_shared_secret(kKey)));
  const auto echoed = rt_.block_on(pipeline_generate_guarded(echo, "Hallo", "en", std::string("twenty-four characters!!")));
  ASSERT_FALSE(echoed);
  EXPECT_EQ(ai_error_code(echoed.error()), "invalid_output");
  // The text is fixed and does not quote what was echoed.
  EXPECT_EQ(echoed.error().text, "the model returned read-only context");
  const auto short_line = rt_.block_on(pipeline_generate_guarded(echo, "Hallo", "en", std::string("twenty-three characters")));
  ASSERT_TRUE(short_line);
  // A line below the limit is passed on as the model wrote it, since short phrases can turn up in
  // a translation by chance.
  EXPECT_EQ(*short_line, "<en> Hallo\ntwenty-three characters");
}

TEST_F(ProviderPeerTest, ProbeRequestsPerKindAndOutcomes) {
  struct Case {
    const char* name;
    Generative g;
    const char* method;
    std::string path;
    const char* key_header;
    // Empty means that the header must be missing altogether.
    std::string key_value;
  };
  const auto key = make_shared_secret(kKey);
  const std::string bearer = "Bearer " + std::string(kKey);
  // OpenAI and Gemini are asked for the model and DeepL for its usage, all with GET, so no text is
  // generated. The others get a tiny chat request. Three entries stand for special rules:
  // "models/gem-1" and "gem-1" give the same path, and a local key of blanks counts as no key.
  const Case cases[] = {
      {"openai", byok(ByokKind::open_ai, base("ok"), key, "gpt-x"), "GET", "/ok/models/gpt-x", "Authorization", bearer},
      {"anthropic", byok(ByokKind::anthropic, base("ok"), key), "POST", "/ok/messages", "x-api-key", std::string(kKey)},
      {"gemini", byok(ByokKind::gemini, base("ok"), key, "models/gem-1"), "GET", "/ok/models/gem-1", "x-goog-api-key",
       std::string(kKey)},
      {"gemini bare", byok(ByokKind::gemini, base("ok"), key, "gem-1"), "GET", "/ok/models/gem-1", "x-goog-api-key",
       std::string(kKey)},
      {"deepl", byok(ByokKind::deep_l, base("ok"), key), "GET", "/ok/v2/usage", "Authorization",
       "DeepL-Auth-Key " + std::string(kKey)},
      {"deepl free", RuntimeByok{ByokKind::deep_l, "", make_shared_secret("k:fx"), std::nullopt}, "GET",
       "/ok/free/v2/usage", "Authorization", "DeepL-Auth-Key k:fx"},
      {"deepseek default", RuntimeByok{ByokKind::deep_seek, "ds", key, std::nullopt}, "POST",
       "/ok/deepseek/chat/completions", "Authorization", bearer},
      {"local", RuntimeLocalGenerative{base("ok"), "m-1", nullptr}, "POST", "/ok/chat/completions", "Authorization", ""},
      {"local blank key", RuntimeLocalGenerative{base("ok"), "m-1", make_shared_secret("   ")}, "POST",
       "/ok/chat/completions", "Authorization", ""},
  };
  for (const auto& c : cases) {
    AiRuntimeConfig config = ai_runtime_default();
    config.generative = c.g;
    const auto r = rt_.block_on(probe_ai_endpoint(config, AiSlot::generative, 2000ms, rt_, endpoints()));
    // The free DeepL key is not the stand-in's key: the probe still reached the free endpoint.
    if (std::string(c.name) == "deepl free") {
      EXPECT_EQ(ai_error_code(r.error()), "auth_failed");
    } else {
      EXPECT_TRUE(r) << c.name << " " << ai_error_code(r.error());
    }
    // Read after either outcome, because the request is recorded even when the peer refuses the
    // key.
    const auto req = requests().back();
    EXPECT_EQ(req["method"], c.method) << c.name;
    EXPECT_EQ(req["path"], c.path) << c.name;
    EXPECT_EQ(header(req, c.key_header), c.key_value.empty() ? std::nullopt : std::optional(c.key_value)) << c.name;
    if (std::string(c.name) == "anthropic") {
      // One output token is the least that can be asked for, so the probe costs next to nothing.
      // The comparison is of raw text, so field order counts as well.
      EXPECT_EQ(req["body"], R"({"model":"m-1","max_tokens":1,"messages":[{"role":"user","content":"ping"}]})");
      EXPECT_EQ(header(req, "anthropic-version"), "2023-06-01");
    }
    if (std::string(c.name) == "local") {
      EXPECT_EQ(req["body"],
                R"({"model":"m-1","messages":[{"role":"user","content":"ping"}],"max_tokens":1,"temperature":0,"stream":false})");
    }
  }

  struct Outcome {
    std::string base;
    std::chrono::milliseconds timeout;
    const char* code;
  };
  // The probe gives the same codes as a translation would, so a settings page can show one set of
  // messages. The slow mode has a shorter limit, which keeps the test quick.
  const Outcome outcomes[] = {
      {base("401"), 2000ms, "auth_failed"},
      {base("404model"), 2000ms, "model_not_found"},
      {base("400key"), 2000ms, "auth_failed"},
      {base("504"), 2000ms, "timeout"},
      {base("500"), 2000ms, "provider_error"},
      {base("delay-3000"), 500ms, "timeout"},
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", 2000ms, "unreachable"},
  };
  for (const auto& o : outcomes) {
    AiRuntimeConfig config = ai_runtime_default();
    config.generative = byok(ByokKind::open_ai, o.base, key);
    const auto r = rt_.block_on(probe_ai_endpoint(config, AiSlot::generative, o.timeout, rt_, endpoints()));
    ASSERT_FALSE(r) << o.base;
    EXPECT_EQ(ai_error_code(r.error()), o.code) << o.base;
  }
  // The defaults leave both slots empty, and the probe answers not_configured for either one.
  AiRuntimeConfig none = ai_runtime_default();
  for (const AiSlot slot : {AiSlot::decision, AiSlot::generative}) {
    const auto r = rt_.block_on(probe_ai_endpoint(none, slot, 1000ms, rt_, endpoints()));
    EXPECT_EQ(r.error().text, "not_configured");
  }
  // A key of blanks fails when the provider is built, with the same text that the translator
  // builder gives, although the address would answer.
  none.generative = RuntimeByok{ByokKind::open_ai, "m", make_shared_secret(" "), base("ok")};
  EXPECT_EQ(rt_.block_on(probe_ai_endpoint(none, AiSlot::generative, 1000ms, rt_, endpoints())).error().text,
            "empty API key");
}

TEST_F(ProviderPeerTest, NativeToolCallsReadBackFromEachFamily) {
  const std::vector<AssistantTool> tools = {
      {"status_get", "Reads the hub status.", ordered_json::parse(R"({"type":"object","properties":{"verbose":{"type":"boolean"}}})")},
      {"email_find_settings", "Finds mail server settings.", ordered_json::parse(R"({"type":"object"})")}};
  // One kind for each request format again, since tools and their results are written differently
  // in all three.
  for (const auto& kind : {kKinds[1], kKinds[5], kKinds[6]}) {
    const auto g = kind.make(base("ok"), make_shared_secret(kKey));
    auto provider = assistant_chat_provider(g, 5000ms, endpoints());
    ASSERT_TRUE(provider) << kind.name;
    EXPECT_EQ(provider->mode, ToolMode::native);
    // Starts with some history, so the tool call has to work in the middle of a conversation.
    ChatRequest req = assistant_chat_request(*provider, "You help set up the hub.", tools, 3,
                                             {{true, "Hi"}, {false, "Hello! How can I help?"}}, "What is my status?");
    // Calls the chat client directly, without the guard or the breaker. The last argument is the
    // time limit in milliseconds.
    auto first = provider->provider.client->send(provider->provider.model, req, 5000);
    ASSERT_TRUE(first) << kind.name;
    ASSERT_EQ(first->tool_calls.size(), 1u) << kind.name;
    EXPECT_EQ(first->tool_calls[0].name, "status_get");
    EXPECT_EQ(first->tool_calls[0].arguments, ordered_json::parse(R"({"verbose":true})"));
    // Must be there for each family, because the id ties the result to its call in the next
    // request.
    EXPECT_FALSE(first->tool_calls[0].id.empty());

    // The result is added to the same request, so the second send carries the whole conversation
    // so far. The id and the arguments are those of the first answer.
    assistant_push_tool_result(req, ToolMode::native,
                               {{first->tool_calls[0].id, "status_get", first->tool_calls[0].arguments,
                                 ordered_json::parse(R"({"ok":true,"accounts":1})")}});
    auto second = provider->provider.client->send(provider->provider.model, req, 5000);
    ASSERT_TRUE(second) << kind.name;
    ASSERT_EQ(second->texts.size(), 1u) << kind.name;
    // The peer quotes the result it was sent, so this shows that the JSON arrived whole and with
    // its fields in order, in each format.
    EXPECT_EQ(second->texts[0], R"(result: {"ok":true,"accounts":1})") << kind.name;
  }
}

}  // namespace
}  // namespace pellacrest::ai
