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
  connectors::FetchedMessage m;
  m.channel_account_id = std::string(account);
  m.message_id = email_parser::stage1_message_id(parsed->message, core::as_bytes(raw));
  m.thread_key = parsed->thread_key;
  if (parsed->message.from) {
    m.from = parsed->message.from->address;
    m.from_name = parsed->message.from->name;
  }
  if (!parsed->message.to.empty()) m.to = parsed->message.to.front().address;
  m.new_text = parsed->new_part.new_text;
  m.subject = parsed->message.subject;
  m.thread_ref = parsed->threading.ids.empty() ? parsed->threading.subject_participants_key : parsed->threading.ids.front();
  m.folder = "INBOX";
  m.uid = uid;
  m.fetched_at_ms = now_ms - 20;
  m.parsed_at_ms = now_ms - 10;
  m.received_at_ms = now_ms - 1000;
  m.parsed = std::move(*parsed);
  return m;
}

}  // namespace pellacrest::test
