// Tests that need an outside program (a server, a browser, a command-line tool, the Node tools)
// state it with REQUIRE_PEER. A missing peer skips the test with its reason; with
// PELLACREST_REQUIRE_PEERS=1 (as CI sets it) it fails the test instead, so a peer test can never
// vanish from a run that claims to have run everything.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace pellacrest::testing {

inline bool peers_required() {
  const char* v = std::getenv("PELLACREST_REQUIRE_PEERS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace pellacrest::testing

// Usable in a test body or a fixture's SetUp; `what` names the peer and how to get it.
#define REQUIRE_PEER(available, what)                                               \
  do {                                                                              \
    if (!(available)) {                                                             \
      if (::pellacrest::testing::peers_required()) {                                \
        FAIL() << "missing peer (PELLACREST_REQUIRE_PEERS=1): " << what;           \
      } else {                                                                      \
        GTEST_SKIP() << "missing peer: " << what;                                   \
      }                                                                             \
    }                                                                               \
  } while (0)
