/*
 * Drives commands through the dispatch rig and checks what comes back: whether the call was
 * resolved or rejected, and the JSON or text it carries. The first test feeds malformed and valid
 * payloads to one echoing body, so an answer shows which arguments got through. The others
 * register small bodies that throw, block or report failure, and check how the dispatcher turns
 * each outcome into an answer. Hub state has to be managed under "hub" before a hub command can
 * run. Atomic counters record what ran, since bodies and the reset follow-up work on tasks of
 * their own.
 */
#include <atomic>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dispatch_test_support.hpp"

namespace pellacrest::app {
namespace {

using platform::desktop::RawBody;
using testing::DispatchRig;

// Registers one echoing body under seven command names, so differences between their answers come
// from the argument rules of the command and not from the body. The body captures this, so the rig
// has to outlive its calls.
struct HubRig : DispatchRig {
  std::atomic<int> runs{0};
  HubRig() {
    app->manage("hub", std::make_shared<std::string>("hub state"));
    auto record = [this](HubCall call) -> core::Task<Json> {
      ++runs;
      // Works on a copy of the parsed arguments; the two keys added below mark what the body
      // received besides them.
      Json seen = call.args.values;
      // Input is echoed when the dispatcher built one. In the table below it appears for
      // vadu_directory_lookup alone, with null for fields that were not sent.
      if (!call.input.is_null()) seen["input"] = call.input;
      seen["hub"] = *call.hub<std::string>();
      co_return seen;
    };
    for (auto name : {"vadu_search", "vadu_sync_now", "vadu_mark_read", "vadu_test_email", "hub_status",
                      "vadu_list_threads", "vadu_directory_lookup"}) {
      registry.hub_task(name, record);
    }
  }
};

// Runs 15 payloads through one rig. Ten must be rejected with the exact text and five must reach
// the body. Optional keys sent as null vanish from the arguments, while a required string refuses
// null with a text different from that for a missing key. The u32 limit is tried at 4294967296,
// one above the largest value that fits.
TEST(HarnessArguments, ReadingRulesAndTexts) {
  HubRig rig;
  struct Case {
    std::string command;
    // Holds either JSON or a raw byte body; hub_status is the row that sends bytes.
    platform::desktop::Payload payload;
    bool resolved;
    Json answer;  // the rejection text, or the arguments the body saw
  } cases[] = {
      {"vadu_search", Json::object(), false,
       "invalid args `query` for command `vadu_search`: command vadu_search missing required key query"},
      {"vadu_search", Json{{"query", nullptr}}, false,
       "invalid args `query` for command `vadu_search`: invalid type: null, expected a string"},
      {"vadu_search", Json{{"query", "x"}, {"channelAccountIds", {"a", 1}}}, false,
       "invalid args `channelAccountIds` for command `vadu_search`: invalid type: integer `1`, expected a string"},
      {"vadu_search", Json{{"query", "x"}, {"channelAccountIds", nullptr}}, true, Json{{"query", "x"}, {"hub", "hub state"}}},
      {"vadu_sync_now", Json{{"channelAccountId", 5}}, false,
       "invalid args `channelAccountId` for command `vadu_sync_now`: invalid type: integer `5`, expected a string"},
      {"vadu_mark_read", Json{{"upToMs", -1}}, false,
       "invalid args `upToMs` for command `vadu_mark_read`: invalid value: integer `-1`, expected u64"},
      {"vadu_mark_read", Json{{"upToMs", 1.5}}, false,
       "invalid args `upToMs` for command `vadu_mark_read`: invalid type: floating point `1.5`, expected u64"},
      {"vadu_mark_read", Json{{"upToMs", nullptr}, {"threadKey", "t"}}, true, Json{{"threadKey", "t"}, {"hub", "hub state"}}},
      {"vadu_list_threads", Json{{"limit", 4294967296ULL}}, false,
       "invalid args `limit` for command `vadu_list_threads`: invalid value: integer `4294967296`, expected u32"},
      {"vadu_list_threads", Json{{"destination", true}}, false,
       "invalid args `destination` for command `vadu_list_threads`: invalid type: boolean `true`, expected a string"},
      // Required any-JSON takes null as a value; the body answers it.
      {"vadu_test_email", Json{{"settings", nullptr}, {"secret", {{"p", 1}}}}, true,
       Json{{"settings", nullptr}, {"secret", {{"p", 1}}}, {"hub", "hub state"}}},
      {"vadu_test_email", Json{{"settings", nullptr}}, false,
       "invalid args `secret` for command `vadu_test_email`: command vadu_test_email missing required key secret"},
      {"hub_status", RawBody{{1, 2}, {}}, false,
       "invalid args `payload` for command `hub_status`: command hub_status expected a value for key payload but "
       "the IPC call used a bytes payload"},
      {"vadu_directory_lookup", Json{{"kind", "email"}, {"identifier", "a@b.c"}}, true,
       Json{{"kind", "email"}, {"identifier", "a@b.c"},
            {"input", {{"kind", "email"}, {"identifier", "a@b.c"}, {"hash", nullptr}}}, {"hub", "hub state"}}},
      {"vadu_directory_lookup", Json{{"identifiers", {1}}}, true,
       Json{{"identifiers", {1}},
            {"input", {{"kind", nullptr}, {"identifier", nullptr}, {"hash", nullptr}, {"identifiers", {1}}}},
            {"hub", "hub state"}}},
  };
  // Counts the resolved rows, so a body that ran and was then answered with a rejection would
  // still show up as a surplus run.
  int expected_runs = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.command + " " + (std::holds_alternative<Json>(c.payload) ? std::get<Json>(c.payload).dump() : "raw"));
    auto out = rig.call("hub", c.command, c.payload);
    EXPECT_EQ(out.resolved, c.resolved);
    EXPECT_EQ(out.value, c.answer);
    if (c.resolved) ++expected_runs;
  }
  EXPECT_EQ(rig.runs.load(), expected_runs) << "no body runs after an argument error";
}

// A body that throws still gets a resolved call with ok false, so the window sees one shape of
// failure. A cancelled operation gets its own message, and a failure the body returns itself is
// not rewritten.
TEST(HarnessBody, ThrowAndCancellationResolveInternalError) {
  DispatchRig rig;
  rig.app->manage("hub", std::make_shared<int>(1));
  rig.registry.hub_task("vadu_ai_get", [](HubCall) -> core::Task<Json> {
    throw std::runtime_error("bug");
    // Unreachable, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call itself, before there is a task to fail.
    co_return Json();
  });
  rig.registry.hub_task("vadu_ai_test", [](HubCall) -> core::Task<Json> {
    // Asio reports a cancelled operation with this error, so throwing it imitates a stopped body
    // without cancelling anything.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return Json();
  });
  rig.registry.hub_task("vadu_ai_set", [](HubCall) -> core::Task<Json> {
    co_return Json{{"ok", false}, {"error_code", "storage_error"}, {"message", "m"}};
  });

  auto failed = rig.call("hub", "vadu_ai_get", Json::object());
  EXPECT_TRUE(failed.resolved) << "a lost body is an answer, not a rejection";
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(failed.value.dump(),
            R"({"ok":false,"error_code":"internal_error","message":"the command failed inside the hub; nothing was changed by its answer"})");
  EXPECT_EQ(std::string(kBodyFailedMessage).size(), 68u);

  auto stopped = rig.call("hub", "vadu_ai_test", Json::object());
  EXPECT_TRUE(stopped.resolved);
  EXPECT_EQ(stopped.value["message"], "the command was stopped");

  auto own_failure = rig.call("hub", "vadu_ai_set", Json::object());
  EXPECT_EQ(own_failure.value["error_code"], "storage_error") << "a body's failure passes unchanged";
}

// First calls with no hub state, then holds two bodies at a gate to show that invoke returns while
// they are still running.
TEST(HarnessBody, BodyOutlivesTheCallAndTheHubStateMustBeManaged) {
  DispatchRig rig;
  std::promise<void> release;
  auto gate = release.get_future().share();
  // The gate is read after a suspension, and a coroutine lambda keeps its captures in the closure,
  // so the registered closure has to live until both bodies end. The shared future lets both of
  // them wait on one promise.
  rig.registry.hub_task("vadu_sync_now", [gate](HubCall) -> core::Task<Json> {
    co_await core::sleep_for(std::chrono::milliseconds(1));
    gate.wait();
    co_return Json{{"ok", true}};
  });
  // The gate is still shut here, so a body that ran would keep this call from returning.
  auto missing = rig.call("hub", "vadu_sync_now", Json{{"channelAccountId", "c"}});
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.value, "state `hub` is not managed for command `vadu_sync_now`");

  rig.app->manage("hub", std::make_shared<int>(1));
  // Two calls of the same command both run; neither blocks the window loop.
  auto first = rig.app->invoke("hub", "vadu_sync_now", Json{{"channelAccountId", "c"}});
  auto second = rig.app->invoke("hub", "vadu_sync_now", Json{{"channelAccountId", "c"}});
  // An empty job that must come back from the window loop; a body blocking that loop would hang
  // the test here.
  rig.app->run_and_wait([] {});
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // One set_value frees both bodies, so it has to come before either get below.
  release.set_value();
  EXPECT_EQ(first.get().value["ok"], true);
  EXPECT_EQ(second.get().value["ok"], true);
}

// The body reports ok true just for the word "reset", so the two calls differ in their outcome
// alone and the counter shows which of them triggers the follow-up.
TEST(HarnessBody, ResetFollowUpRunsOnlyAfterSuccess) {
  DispatchRig rig;
  rig.app->manage("hub", std::make_shared<int>(1));
  std::atomic<int> follow_ups{0};
  rig.dispatcher->set_after_reset([&](platform::desktop::App&) { ++follow_ups; });
  rig.registry.hub_task("vadu_reset_local_data", [](HubCall call) -> core::Task<Json> {
    co_return Json{{"ok", call.args.text("confirm") == std::optional<std::string>("reset")}};
  });
  EXPECT_EQ(rig.call("hub", "vadu_reset_local_data", Json{{"confirm", "no"}}).value["ok"], false);
  EXPECT_EQ(follow_ups.load(), 0);
  EXPECT_EQ(rig.call("hub", "vadu_reset_local_data", Json{{"confirm", "reset"}}).value["ok"], true);
  // The follow-up runs on the body's task right after the answer is out, so it may trail it.
  for (int i = 0; i < 500 && follow_ups.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Expecting exactly 1 also counts against a late follow-up of the refused call, which the check
  // for 0 could have missed.
  EXPECT_EQ(follow_ups.load(), 1);
}

}  // namespace
}  // namespace pellacrest::app
