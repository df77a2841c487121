// A fetched header block with address groups nested past any stack still gives its envelope.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "connectors/imap/fetch.hpp"

namespace pellacrest::connectors {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(ImapHeaderSummary, NestedGroupsOnASmallStack) {
  // Each "g:" opens a group inside the one before and each ";" closes one, so the single address
  // sits 40000 levels deep.
  const std::string groups = repeat("g:", 40000) + "a@b" + repeat(";", 40000);
  for (const char* field : {"To", "From", "Cc", "Reply-To", "Resent-From"}) {
    SCOPED_TRACE(field);
    // The hostile field takes the place of the ordinary one. When it is From, no sender is
    // expected, yet the subject must still be read.
    bool from_is_hostile = std::string_view(field) == "From";
    std::string header = std::string(field) + ": " + groups + "\r\n" +
                         (from_is_hostile ? "To" : "From") + ": Nora <nora@example.com>\r\nSubject: Numbers\r\n";
    struct Run {
      const std::string* header;
      std::optional<SkippedEnvelope> summary;
    } run{&header, std::nullopt};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // A 1 MiB stack leaves about 26 bytes for each of the 40000 levels, too little for one call
    // per level.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, [](void* r) -> void* {
      auto* run = static_cast<Run*>(r);
      run->summary = imap_header_summary(core::as_bytes(*run->header));
      return nullptr;
    }, &run), 0);
    pthread_attr_destroy(&attr);
    // run lives on this stack and the thread writes to it, so the join must come before summary is
    // read.
    pthread_join(thread, nullptr);
    ASSERT_TRUE(run.summary);
    EXPECT_EQ(run.summary->subject, "Numbers");
    EXPECT_EQ(run.summary->from, from_is_hostile ? std::nullopt : std::optional<std::string>("nora@example.com"));
  }
}

}  // namespace
}  // namespace pellacrest::connectors
