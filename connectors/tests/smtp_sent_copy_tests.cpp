/*
 * Checks, without a server, how the folder for the sent copy is found. Hand-made LIST replies go
 * through the parser to give mailboxes with a delimiter and two flags, and hand-made mailbox lists
 * go through the choice of one folder or none. Both steps are tested apart, so no case runs from a
 * reply to a chosen folder. A further table covers hosts whose provider files the copy itself.
 */
#include <gtest/gtest.h>

#include "connectors/smtp/sent_copy.hpp"

namespace pellacrest::connectors {
namespace {

ImapReply list_reply(std::vector<ImapReplyItem> items) {
  ImapReply r;
  r.items = std::move(items);
  return r;
}

ImapReplyItem line(std::string text) { return ImapLine{std::move(text)}; }
// Stands for the raw bytes that follow a line ending in {n}; the parser gets them as an item of
// their own.
ImapReplyItem literal(std::string_view bytes) { return ImapLiteral{core::Bytes(bytes.begin(), bytes.end())}; }

TEST(ProviderSentCopy, DomainsAndSubdomains) {
  struct Case {
    const char* host;
    bool kept;
  };
  // A domain matches whole or after a dot, in any letter case: notgmail.com lacks the dot, and
  // gmail.com.example.org has the domain at the wrong end.
  const Case cases[] = {
      {"imap.gmail.com", true},   {"GMAIL.COM", true},         {"outlook.office365.com", true},
      {"imap-mail.outlook.com", true}, {"imap.googlemail.com", true}, {"imap.agentmail.to", true},
      {"notgmail.com", false},    {"gmail.com.example.org", false}, {"imap.example.org", false},
  };
  for (const auto& c : cases) {
    ImapConfig cfg;
    cfg.host = c.host;
    EXPECT_EQ(provider_files_sent_copy(cfg), c.kept) << c.host;
  }
}

TEST(ListReply, ReadsAttributesDelimitersAndNames) {
  const auto folders = parse_list_reply(list_reply({
      line(R"(* LIST (\HasNoChildren) "/" INBOX)"),
      line(R"(* list (\Sent \HasNoChildren) "." "Sent Items")"),
      line(R"(* LIST (\Noselect) NIL "Top")"),
      line(R"(* LIST () "\\" "a\\b \"q\"")"),
      line(R"(* LIST () "" "NoDelim")"),
      line(R"(* LIST (\NOSELECT \sent) "/" {9})"),
      literal("Gesendet/"),
      line(R"(* LIST () "/")"),                    // no name: no entry
      line(R"(* LIST \Sent "/" Broken)"),         // no attribute list: no entry
      line(R"(* LIST () junk Name)"),             // bad delimiter token: no entry
      line(R"(* OK done)"),
      literal("stray literal"),
  }));
  // Twelve items give six entries: five from single lines and one from the {9} line joined with
  // its nine-byte literal.
  ASSERT_EQ(folders.size(), 6u);
  EXPECT_EQ(folders[0], (ListedMailbox{"INBOX", '/', false, false}));
  EXPECT_EQ(folders[1], (ListedMailbox{"Sent Items", '.', true, false}));
  EXPECT_EQ(folders[2], (ListedMailbox{"Top", std::nullopt, false, true}));
  EXPECT_EQ(folders[3], (ListedMailbox{"a\\b \"q\"", '\\', false, false}));
  EXPECT_EQ(folders[4], (ListedMailbox{"NoDelim", std::nullopt, false, false}));
  EXPECT_EQ(folders[5], (ListedMailbox{"Gesendet/", '/', true, true}));
}

TEST(ListReply, LiteralNameMissingOrReplacedByALine) {
  // The line after a literal announcement is consumed and gives no entry.
  const auto folders = parse_list_reply(list_reply({
      line(R"(* LIST () "/" {4})"),
      line(R"(* LIST () "/" Sent)"),
      line(R"(* LIST () "/" Other)"),
      line(R"(* LIST () "/" {5})"),
  }));
  // {4} swallows the Sent line, Other is read normally, and {5} ends the reply with no name to
  // take, so one entry is left.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].name, "Other");
}

TEST(SentFolderChoice, FlagFirstThenNamesInTableOrder) {
  using M = ListedMailbox;
  struct Case {
    const char* name;
    std::vector<M> folders;
    std::optional<std::string> chosen;
  };
  // Names are tried in the table's order, not the reply's, so Sent beats the earlier Sent Mail;
  // reply order breaks ties such as x/Sent and y/Sent. The part after the last delimiter is
  // compared, so "Sent/" leaves an empty name.
  const Case cases[] = {
      {"flag wins over names", {{"Sent", '/', false, false}, {"Outbox", '/', true, false}}, "Outbox"},
      {"table order decides", {{"Sent Mail", '/', false, false}, {"Sent", '/', false, false}}, "Sent"},
      {"last component under a parent", {{"INBOX.Sent Items", '.', false, false}}, "INBOX.Sent Items"},
      {"case ignored", {{"GESENDET", '/', false, false}}, "GESENDET"},
      {"noselect flagged folder passed over", {{"Sent", '/', true, true}}, std::nullopt},
      {"name ends with the delimiter", {{"Sent/", '/', false, false}}, std::nullopt},
      {"no delimiter: whole name", {{"a/Sent", std::nullopt, false, false}}, std::nullopt},
      {"first in reply order among equals", {{"x/Sent", '/', false, false}, {"y/Sent", '/', false, false}}, "x/Sent"},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_sent_folder(c.folders);
    EXPECT_EQ(chosen ? std::optional(chosen->name) : std::nullopt, c.chosen) << c.name;
  }
}

}  // namespace
}  // namespace pellacrest::connectors
