/*
 * Exercises the desktop app layer through its headless backend, with no real windows. A call made
 * with invoke passes the access table, then reaches the installed handler, and comes back as an
 * Outcome through a future. Most tests use RunningHeadless, whose loop runs on its own thread, so
 * values shared with handlers are guarded by mutexes, atomics, promises or a blocking
 * run_and_wait. The remaining tests cover the resolver, channels, events, windows, managed state,
 * request body parsing and the check for the app's own URLs.
 */
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"
#include "platform/desktop/headless_backend.hpp"
#include "platform/desktop/origins.hpp"

namespace pellacrest::platform::desktop {
namespace {

using namespace std::chrono_literals;
using testing::RunningHeadless;

// Each grant pairs one command with one window label, so a command granted to hub stays refused
// for main. Tests that expect an answer from the handler must use one of these pairs.
AppConfig config_with_grants() {
  AppConfig config;
  config.identifier = "com.example.test";
  config.access.grants = {
      {"hub_status", "hub"},
      {"receiver_ui_call", "main"},
      {"plugin:event|listen", "hub"},
      {"plugin:event|unlisten", "hub"},
  };
  return config;
}

// An answer that does not come within five seconds turns into an unresolved outcome, which the
// callers' checks then report as a failure.
HeadlessApp::Outcome wait(std::future<HeadlessApp::Outcome> f) {
  if (f.wait_for(5s) != std::future_status::ready) return {false, "timed out"};
  return f.get();
}

// Written by the handler and read by the test body, which may be on different threads, hence the
// mutex.
struct Recorded {
  std::mutex mutex;
  std::vector<Invocation> calls;
};

TEST(DesktopFramework, AccessTableGatesEveryCallBeforeTheHandler) {
  RunningHeadless h(config_with_grants());
  auto recorded = std::make_shared<Recorded>();
  h.app->set_invoke_handler([recorded](Invocation inv) {
    std::lock_guard lock(recorded->mutex);
    // Resolving comes first because the push below moves inv away. The lock covers both steps, so
    // the test body, which takes the same mutex before counting, cannot see the answer without the
    // recorded call.
    inv.resolver.resolve(Json{{"label", inv.webview_label}});
    recorded->calls.push_back(std::move(inv));
    return true;
  });
  struct Case {
    std::string label;
    std::string command;
    // False stands for a call from a page that is not the app's own; it is refused even when label
    // and command match a grant.
    bool own_page;
    bool resolved;
    Json answer;
  } cases[] = {
      {"hub", "hub_status", true, true, Json{{"label", "hub"}}},
      {"main", "hub_status", true, false, "Command hub_status not allowed by ACL"},
      {"hub", "receiver_ui_call", true, false, "Command receiver_ui_call not allowed by ACL"},
      {"hub", "HUB_STATUS", true, false, "Command HUB_STATUS not allowed by ACL"},
      {"hub", "no_such_command", true, false, "Command no_such_command not allowed by ACL"},
      {"print", "hub_status", true, false, "Command hub_status not allowed by ACL"},
      {"hub", "hub_status", false, false, "Command hub_status not allowed by ACL"},  // foreign page
      {"main", "plugin:event|listen", true, false, "Command plugin:event|listen not allowed by ACL"},
      {"hub", "plugin:event|emit", true, false, "Command plugin:event|emit not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.command);
    auto out = wait(h.app->invoke(c.label, c.command, Json::object(), c.own_page));
    EXPECT_EQ(out.resolved, c.resolved);
    EXPECT_EQ(out.value, c.answer);
  }
  std::lock_guard lock(recorded->mutex);
  // Of the nine cases only the first is granted, so one recorded call is expected.
  EXPECT_EQ(recorded->calls.size(), 1u) << "refused calls never reach the handler";
}

TEST(DesktopFramework, HandlerDecliningOrThrowingStillAnswersOnce) {
  RunningHeadless h(config_with_grants());
  h.app->set_invoke_handler([](Invocation inv) {
    // Both commands used here are granted to their labels, so the answers come from what the
    // handler does and not from the access table.
    if (inv.command == "receiver_ui_call") throw std::runtime_error("boom");
    return false;
  });
  auto declined = wait(h.app->invoke("hub", "hub_status", Json::object()));
  EXPECT_FALSE(declined.resolved);
  EXPECT_EQ(declined.value, "Command hub_status not found");
  auto thrown = wait(h.app->invoke("main", "receiver_ui_call", Json::object()));
  EXPECT_FALSE(thrown.resolved);
  EXPECT_EQ(thrown.value, "Command receiver_ui_call failed: boom");

  // With no handler installed the caller gets the same answer as when a handler declines.
  h.app->set_invoke_handler(nullptr);
  EXPECT_EQ(wait(h.app->invoke("hub", "hub_status", Json::object())).value, "Command hub_status not found");
}

TEST(DesktopFramework, ResolverAnswersExactlyOnceAcrossCopiesAndThreads) {
  std::atomic<int> answers{0};
  // Counts how often the answer callback runs, whichever of resolve or reject triggered it.
  Resolver resolver([&](bool, Json) { ++answers; });
  std::vector<std::thread> threads;
  std::atomic<int> won{0};
  for (int i = 0; i < 8; ++i) {
    // Each thread holds its own copy, so the answered state must be shared between copies. Even
    // numbers resolve and odd ones reject; the two compete for the same single answer, and only
    // the winner gets true.
    threads.emplace_back([copy = resolver, i, &won] {
      bool first = (i % 2 == 0) ? copy.resolve(i) : copy.reject(i);
      if (first) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers.load(), 1);
  EXPECT_EQ(won.load(), 1);
  // The original was never answered directly, yet it reports the answer given through a copy.
  EXPECT_TRUE(resolver.answered());
}

TEST(DesktopFramework, ChannelsReachTheirPageInSendOrderFromManyThreads) {
  RunningHeadless h(config_with_grants());
  std::promise<Channel> got;
  h.app->set_invoke_handler([&](Invocation inv) {
    // The id 7 comes from the "__CHANNEL__:7" string in the arguments. If no channel was made for
    // it, at() throws and the call is not resolved.
    got.set_value(inv.channels.at(7));
    inv.resolver.resolve(nullptr);
    return true;
  });
  auto out = wait(h.app->invoke("main", "receiver_ui_call", Json{{"events", "__CHANNEL__:7"}}));
  // Must come before the future is read: if the handler never set the promise, get() would block
  // for good.
  ASSERT_TRUE(out.resolved);
  Channel channel = got.get_future().get();
  ASSERT_TRUE(channel);
  constexpr int kCount = 200;
  std::vector<std::thread> senders;
  std::mutex order_mutex;  // one sender at a time so that send order is well defined
  std::atomic<int> next{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (;;) {
        // The lock spans both taking the number and sending it. Without it a thread could take 5,
        // be overtaken by the one sending 6, and the order check below would fail with nothing
        // wrong in the channel.
        std::lock_guard lock(order_mutex);
        int n = next.fetch_add(1);
        if (n >= kCount) return;
        channel.send(n);
      }
    });
  }
  for (auto& t : senders) t.join();
  std::vector<Json> messages;
  // Delivery may still be under way after the senders have joined, so this polls up to 100 times
  // at 10 ms, about one second.
  for (int i = 0; i < 100 && messages.size() < kCount; ++i) {
    messages = h.app->channel_messages("main", 7);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(messages[i], i);
  EXPECT_TRUE(h.app->channel_messages("hub", 7).empty()) << "a channel reaches only its own page";
  // A default-constructed channel leads to no page, and send says so by returning false.
  EXPECT_FALSE(Channel().send(1));
}

TEST(DesktopFramework, EventsReachOnlyListeningPagesUntilUnlisten) {
  RunningHeadless h(config_with_grants());
  // The handler id 3 is the same number later passed as eventId to unlisten.
  auto listened = wait(h.app->invoke("hub", "plugin:event|listen", Json{{"event", "vadu://messages"}, {"handler", 3}}));
  ASSERT_TRUE(listened.resolved) << listened.value;
  h.app->emit("vadu://messages", Json{{"n", 1}});
  h.app->emit("vadu://other", Json{{"n", 2}});
  // An event name that is not a string is rejected and must not disturb the listener already
  // registered.
  auto bad = wait(h.app->invoke("hub", "plugin:event|listen", Json{{"event", 5}, {"handler", 3}}));
  EXPECT_FALSE(bad.resolved);
  auto unlisten = wait(h.app->invoke("hub", "plugin:event|unlisten", Json{{"event", "vadu://messages"}, {"eventId", 3}}));
  ASSERT_TRUE(unlisten.resolved);
  h.app->emit("vadu://messages", Json{{"n", 3}});
  h.app->run_and_wait([] {});  // every delivery posted before this has run
  auto events = h.app->events("hub");
  // Of the three emits, n 2 has another event name and n 3 comes after unlisten, which leaves n 1.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "vadu://messages");
  EXPECT_EQ(events[0].second, (Json{{"n", 1}}));
  EXPECT_TRUE(h.app->events("main").empty());
}

TEST(DesktopFramework, WindowsByLabelAndCloseRequests) {
  RunningHeadless h(config_with_grants());
  // build_window returns an error text, so nullopt means the window was created.
  EXPECT_EQ(h.app->build_window({.label = "main", .page = "receiver/index.html", .title = "T", .visible = false}),
            std::nullopt);
  EXPECT_EQ(h.app->build_window({.label = "main", .page = "x"}).value_or(""),
            "a window with label `main` exists");
  EXPECT_FALSE(h.app->window_visible("main"));
  EXPECT_TRUE(h.app->show_window("main"));
  EXPECT_TRUE(h.app->window_visible("main"));
  // No window has the label hub yet, so there is nothing to show.
  EXPECT_FALSE(h.app->show_window("hub"));

  // A handler that keeps the window: closing hides instead.
  h.app->on_window_event("main", [&](WindowEvent& e) {
    if (e.kind == WindowEventKind::close_requested) {
      // Set on the event itself, which is passed by reference; the backend reads it after the
      // handler returns and leaves the window in place.
      e.prevent_close = true;
      h.app->hide_window(e.label);
    }
  });
  h.app->request_close("main");
  EXPECT_TRUE(h.app->has_window("main"));
  EXPECT_FALSE(h.app->window_visible("main"));

  std::atomic<int> destroyed{0};
  h.app->build_window({.label = "hub", .page = "index.html"});
  // This handler does not set prevent_close, so the close request goes through and the destroyed
  // event follows.
  h.app->on_window_event("hub", [&](WindowEvent& e) {
    if (e.kind == WindowEventKind::destroyed) ++destroyed;
  });
  h.app->request_close("hub");
  EXPECT_FALSE(h.app->has_window("hub"));
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(h.app->build_window({.label = "hub", .page = "index.html"}), std::nullopt) << "label free again";
}

TEST(DesktopFramework, MainThreadDispatcherRunsAndWaitsAndSurvivesThrows) {
  RunningHeadless h(config_with_grants());
  std::thread::id seen;
  // run_and_wait returns only after the function has run, which is why seen can be read without a
  // lock.
  h.app->run_and_wait([&] { seen = std::this_thread::get_id(); });
  EXPECT_EQ(seen, h.loop.get_id());
  // post does not wait, so the exception has no caller to go to. The loop has to catch it, or the
  // next run_and_wait would never be served.
  h.app->post([] { throw std::runtime_error("caught at the loop"); });
  int after = 0;
  h.app->run_and_wait([&] { after = 1; });
  // An int is not a std::exception, so catching only that type would not be enough. The waiting
  // caller must be released too.
  h.app->run_and_wait([] { throw 5; });
  EXPECT_EQ(after, 1);
}

TEST(DesktopFramework, ManagedStateByKeyAndType) {
  HeadlessApp app(config_with_grants());
  app.manage("hub", std::make_shared<int>(5));
  EXPECT_TRUE(app.has_state("hub"));
  ASSERT_NE(app.state<int>("hub"), nullptr);
  EXPECT_EQ(*app.state<int>("hub"), 5);
  // The stored type is checked on lookup, so a mismatch gives null instead of an int read as a
  // string.
  EXPECT_EQ(app.state<std::string>("hub"), nullptr) << "wrong type is not handed out";
  EXPECT_EQ(app.state<int>("receiver"), nullptr);
}

TEST(DesktopFramework, ExitEndsRunWithItsCode) {
  HeadlessApp app(config_with_grants());
  // The callback asks for the exit from inside run, and run returns the code it was given.
  int code = app.run([&] { app.exit(7); });
  EXPECT_EQ(code, 7);
}

TEST(DesktopFramework, RequestBodiesReadWithinTheDepthBudget) {
  auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  // The charset parameter must not stop the body from being treated as JSON.
  const std::map<std::string, std::string> json_type{{"content-type", "application/json; charset=utf-8"}};
  auto ok = request_payload("c", bytes(R"({"a":[1,{"b":null}]})"), json_type);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<Json>(*ok).dump(), R"({"a":[1,{"b":null}]})");
  // 127 levels read; deeper bodies, up to several megabytes, are refused without a deep stack.
  EXPECT_TRUE(request_payload("c", bytes(std::string(127, '[') + std::string(127, ']')), json_type));
  for (std::size_t levels : {128u, 120006u, 2000000u}) {
    // The object adds one level around the arrays, so 128 gives 129 levels. With 2000000 the body
    // is 4000006 bytes, which a parser recursing once per level could not handle on an ordinary
    // stack.
    const std::string deep = "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    auto refused = request_payload("hub_status", bytes(deep), json_type);
    ASSERT_FALSE(refused) << levels;
    EXPECT_EQ(refused.error(), "invalid JSON body for command `hub_status`");
  }
  EXPECT_FALSE(request_payload("c", bytes("{nope"), json_type));
  // Another content type stays raw, with its headers.
  auto raw = request_payload("c", bytes("[[["), {{"content-type", "application/octet-stream"}});
  // These bytes are not valid JSON, so success shows that the body was not parsed.
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<RawBody>(*raw).bytes, bytes("[[["));
  EXPECT_EQ(std::get<RawBody>(*raw).headers.at("content-type"), "application/octet-stream");

  // A body at the limit is taken, raw or JSON; one byte more is refused either way.
  std::vector<std::uint8_t> most(kInvokeBodyLimit, ' ');
  // A 1 followed by spaces is valid JSON, so the same bytes serve for both the raw and the JSON
  // check at the limit.
  most.front() = '1';
  EXPECT_TRUE(request_payload("receiver_sink_write", most, {}));
  EXPECT_TRUE(request_payload("c", most, json_type));
  most.push_back(' ');
  for (const auto& type : {std::map<std::string, std::string>{}, json_type}) {
    auto over = request_payload("receiver_sink_write", most, type);
    ASSERT_FALSE(over);
    // 67108864 is 64 * 1024 * 1024. The size message is expected for the JSON type too, not the
    // invalid-body one.
    EXPECT_EQ(over.error(), "request body over 67108864 bytes for command `receiver_sink_write`");
  }
}

// The character after the origin decides. A plain prefix test would accept ".evil", which extends
// the host, ":8080", which changes the port, and "@evil/", which turns the whole origin into user
// info for another host. "?q" ends the host, so that URL still counts as the app's own.
TEST(DesktopOrigins, OnlyOurOwnSchemeAndHostCount) {
  struct Case {
    std::string url;
    bool ours;
  } cases[] = {
      {app_url("index.html"), true},
      {app_origin(), true},
      {app_origin() + "?q", true},
      {app_origin() + ".evil/index.html", false},
      {app_origin() + ":8080/", false},
      {app_origin() + "@evil/", false},
      {"http://pellacrest-app.localhost/index.html", false},
      {"https://localhost/index.html", false},
      {command_origin() + "/hub_status", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_url(c.url), c.ours) << c.url;
}

}  // namespace
}  // namespace pellacrest::platform::desktop
