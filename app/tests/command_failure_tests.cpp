/*
 * Pins the codes and texts that a failed command answers with. Hub and connector errors are mapped
 * to a code, with the caller's fallback for errors that have none, and details are merged behind
 * the fixed members of the JSON answer. The argument readers turn malformed input into an error
 * text or a default. The last test replaces the clock source and has to give it up again before it
 * ends.
 */
#include "app/commands/command_failure.hpp"

#include <gtest/gtest.h>

#include "connectors/connector_error.hpp"
#include "core/clock.hpp"
#include "core/sqlite.hpp"
#include "hub/error.hpp"

namespace pellacrest::app {
namespace {

using connectors::ConnectorError;
using hub::HubError;
using Json = nlohmann::ordered_json;

TEST(CommandFailure, HubErrorsTakeTheirCodeOrTheCallersFallback) {
  struct Case {
    HubError error;
    const char* code;
    std::string message;
  };
  // "send_failed" in the code column means that the fallback was taken, because the loop below
  // passes that text. The connector rows show the connector's own code or "connector_error"
  // instead of the fallback.
  const Case cases[] = {
      {HubError::invalid_config("x"), "invalid_config", "invalid hub configuration: x"},
      {HubError::vault("aead"), "send_failed", "vault error: aead"},
      {HubError::search(hub::NestedFailure{"index gone", "Index"}), "search_failed", "search error: index gone"},
      {HubError::unauthorized("no"), "unauthorized", "authorization denied: no"},
      {HubError::not_leader(std::string("dev-2")), "not_leader", HubError::not_leader(std::string("dev-2")).display()},
      {HubError::duplicate_dispatch("d1"), "duplicate_dispatch", "duplicate dispatch lock: d1"},
      {HubError::blind_drop("b"), "send_failed", "blind drop error: b"},
      {HubError::serialization(std::string("bad")), "send_failed", "serialization error: bad"},
      {HubError::keystore_unavailable("locked"), "keystore_unavailable", "keystore_unavailable: locked"},
      {HubError::store_wrong_key(), "store_wrong_key",
       "store_wrong_key: the hub database was encrypted with a different key"},
      {HubError::store_tampered("t"), "store_tampered", "store_tampered: t"},
      {HubError::key_lost(), "send_failed", "key_lost: the master key of the existing hub data is gone"},
      {HubError::connector(ConnectorError::rate_limited("gmail", 30)), "rate_limited",
       "connector error: rate limited by gmail (retry after 30s)"},
      {HubError::connector(ConnectorError::serialization("s")), "connector_error", "connector error: serialization error: s"},
      {HubError::connector(ConnectorError::email_parse("p")), "connector_error", "connector error: email parse error: p"},
      // A connector failure that reached the hub only as texts has no code of its own.
      {HubError::connector(hub::NestedFailure{"lost", "Lost"}), "connector_error", "connector error: lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug());
    core::AppError e = hub_error_code(c.error, "send_failed");
    EXPECT_STREQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    // The mapping attaches no details; a caller adds them with command_failure_with_details.
    EXPECT_FALSE(e.extra.has_value());
  }
  // The fallback differs from the expected code, which shows that a storage failure has a code of
  // its own.
  EXPECT_STREQ(hub_error_code(HubError::storage(core::SqliteFailure{}), "sync_failed").code, "storage_error");
}

TEST(CommandFailure, ConnectorCodes) {
  const std::pair<ConnectorError, const char*> cases[] = {
      {ConnectorError::invalid_config("x"), "connector_config"},
      {ConnectorError::auth_failed("imap"), "auth_failed"},
      {ConnectorError::rate_limited("imap", std::nullopt), "rate_limited"},
      {ConnectorError::window_expired("imap", "r"), "window_expired"},
      {ConnectorError::upstream_http("graph", 503), "upstream_http"},
      {ConnectorError::protocol("imap", "m"), "protocol_error"},
      {ConnectorError::transport("t"), "transport_error"},
      {ConnectorError::serialization("s"), "connector_error"},
      {ConnectorError::email_parse("p"), "connector_error"},
  };
  // A rate limit without a retry time gets the same code as the one with 30 seconds in the test
  // above.
  for (const auto& [error, code] : cases) EXPECT_STREQ(connector_error_code(error), code) << error.debug();
}

TEST(CommandFailure, DetailsReplaceExtraAndNeverOverrideTheLeadingMembers) {
  // `base` already carries "old", which must be gone from the next result: the second call
  // replaces the details instead of adding to them.
  core::AppError base = command_failure_with_details(core::app_error_new("x", "first"), Json{{"old", 1}});
  core::AppError e = command_failure_with_details(
      base, Json::parse(R"({"b":1,"message":"other","a":2,"ok":true})"));
  // The details repeat ok and message; both are dropped and the first values stay. The rest keeps
  // its order, b before a, because the JSON type is ordered.
  EXPECT_EQ(core::command_failure_json(e).dump(), R"({"ok":false,"error_code":"x","message":"first","b":1,"a":2})");
  // Details that are not an object add no members, yet they still displace the earlier b and a.
  EXPECT_EQ(core::command_failure_json(command_failure_with_details(e, Json::array({1}))).dump(),
            R"({"ok":false,"error_code":"x","message":"first"})");
  core::AppError ns = not_supported_error("credential sync between devices");
  EXPECT_STREQ(ns.code, "not_supported");
  EXPECT_EQ(ns.message, "credential sync between devices is not supported by this desktop build");
  EXPECT_EQ(receiver_unavailable_error(), "unavailable");
}

TEST(CommandFailure, ArgumentReaders) {
  EXPECT_EQ(json_required_string(Json{{"query", "q"}}, "query").value(), "q");
  // A missing member, null, a number and arguments that are no object share one error text.
  for (const Json& args : {Json::object(), Json{{"query", nullptr}}, Json{{"query", 5}}, Json::array()})
    EXPECT_EQ(json_required_string(args, "query").error(), "invalid_request: query: required string") << args;

  core::set_clock_source_for_testing([]() -> std::int64_t { return 777; });
  // 777 marks the cases that fell back to the clock. A negative time is accepted, while a string,
  // a fraction and null are not converted. 18446744073709551615 lies above the largest int64 value
  // and falls back instead of wrapping to -1.
  const std::pair<Json, std::int64_t> cases[] = {
      {Json{{"now_ms", 42}}, 42},
      {Json{{"now_ms", -5}}, -5},
      {Json{{"now_ms", "42"}}, 777},
      {Json{{"now_ms", 1.5}}, 777},
      {Json{{"now_ms", nullptr}}, 777},
      {Json{{"now_ms", 18446744073709551615ull}}, 777},
      {Json::object(), 777},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(args_now_ms(args), want) << args;
  // The clock source outlives the test, so leaving the lambda in place would give later tests in
  // the process 777 as the time.
  core::set_clock_source_for_testing(nullptr);
}

}  // namespace
}  // namespace pellacrest::app
