// A fetched message as the IMAP fetch builds it from a real stage-1 parse, for tests that feed
// the ingest without a server. Its fetch, parse and receive times lie just before `now_ms`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "connectors/imap/fetch.hpp"
#include "core/bytes.hpp"
#include "email-parser/stage1/stage1.hpp"

namespace pellacrest::test {

inline connectors::FetchedMessage fetched_message(const std::string& raw, std::uint32_t uid, std::string_view account,
                                                  std::int64_t now_ms) {
  auto parsed = email_parser::email_parse_stage1(core::as_bytes(raw), account, "imap.example.com");
  EXPECT_TRUE(parsed);
  auto m = connectors::fetched_message_of(std::move(*parsed), core::as_bytes(raw), std::string(account), "INBOX", uid);
  m.fetched_at_ms = now_ms - 20;
  m.parsed_at_ms = now_ms - 10;
  m.received_at_ms = now_ms - 1000;
  return m;
}

}  // namespace pellacrest::test
