/*
 * Builds the JSON form of a stage-1 record and writes it as compact text. parsed_stage1_json
 * assembles one object from the helpers for the message, the addresses and the bounce data, and
 * parsed_stage1_serialize turns it into a string or an error. ordered_json keeps keys in the order
 * they are first assigned, so the order of the statements here is the order of the output. Absent
 * optional values become null and their keys stay present.
 */
#include "email-parser/stage1/stage1_json.hpp"

#include <exception>

#include "core/json_write.hpp"

namespace pellacrest::email_parser {
namespace {

using Json = nlohmann::ordered_json;

// A default-constructed Json is null, which is how an absent value is written.
template <typename T>
Json opt(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

Json address_json(const MailAddress& a) {
  Json j = Json::object();
  j["address"] = a.address;
  j["name"] = opt(a.name);
  return j;
}

Json addresses_json(const std::vector<MailAddress>& list) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json j = Json::array();
  for (const MailAddress& a : list) j.push_back(address_json(a));
  return j;
}

Json mime_json(const ParsedMime& m) {
  Json j = Json::object();
  j["date_ms"] = opt(m.date_ms);
  j["references"] = m.references;
  j["to"] = addresses_json(m.to);
  j["cc"] = addresses_json(m.cc);
  j["reply_to_list"] = addresses_json(m.reply_to_list);
  j["text"] = m.text;
  Json attachments = Json::array();
  for (const MimeAttachment& a : m.attachments) {
    Json aj = Json::object();
    aj["mime_type"] = a.mime_type;
    aj["sha256"] = a.sha256;
    aj["filename"] = opt(a.filename);
    aj["content_id"] = opt(a.content_id);
    aj["size_bytes"] = a.size_bytes;
    // The field has a trailing underscore because inline is a C++ keyword; the JSON key goes
    // without it.
    aj["inline"] = a.inline_;
    aj["is_inline_image"] = a.is_inline_image;
    aj["calendar_inline"] = a.calendar_inline;
    attachments.push_back(std::move(aj));
  }
  j["attachments"] = std::move(attachments);
  j["message_id"] = opt(m.message_id);
  j["in_reply_to"] = opt(m.in_reply_to);
  j["subject"] = opt(m.subject);
  // Addresses are tested by hand here because opt would hand the MailAddress straight to Json,
  // past address_json.
  j["from"] = m.from ? address_json(*m.from) : Json();
  j["reply_to"] = m.reply_to ? address_json(*m.reply_to) : Json();
  j["html"] = opt(m.html);
  j["html_sanitized"] = opt(m.html_sanitized);
  j["unreadable"] = m.unreadable;
  return j;
}

}  // namespace

Json dsn_info_json(const DsnInfo& d) {
  Json j = Json::object();
  j["kind"] = d.kind;
  j["bounced_message_id"] = opt(d.bounced_message_id);
  j["recipient"] = opt(d.recipient);
  j["status"] = opt(d.status);
  j["reporting_mta"] = opt(d.reporting_mta);
  // The category is written as its text, so changing what bounce_category_text returns changes the
  // output.
  j["category"] = std::string(bounce_category_text(d.category));
  return j;
}

// The key order follows these statements and not the field order of ParsedStage1; moving one
// changes the serialised text.
Json parsed_stage1_json(const ParsedStage1& p) {
  Json j = Json::object();
  j["message"] = mime_json(p.message);
  j["thread_key"] = p.thread_key;
  Json threading = Json::object();
  threading["ids"] = p.threading.ids;
  threading["subject_participants_key"] = p.threading.subject_participants_key;
  j["threading"] = std::move(threading);
  Json cut = Json::object();
  cut["new_text"] = p.new_part.new_text;
  cut["full_text"] = p.new_part.full_text;
  cut["new_part_end"] = p.new_part.new_part_end;
  cut["quote_cut"] = p.new_part.quote_cut;
  cut["signature_cut"] = p.new_part.signature_cut;
  cut["interleaved"] = p.new_part.interleaved;
  j["new_part"] = std::move(cut);
  Json placeholders = Json::object();
  placeholders["masked"] = p.placeholders.masked;
  placeholders["links"] = p.placeholders.links;
  placeholders["emails"] = p.placeholders.emails;
  placeholders["numbers"] = p.placeholders.numbers;
  j["placeholders"] = std::move(placeholders);
  j["header_signals"] = header_signals_json(p.header_signals);
  // A message that is no bounce still has the key, with null.
  j["dsn"] = p.dsn ? dsn_info_json(*p.dsn) : Json();
  const ContentSignals& c = p.content_signals;
  Json content = Json::object();
  content["reply_to_mismatch"] = c.reply_to_mismatch;
  content["lookalike_link"] = c.lookalike_link;
  content["deceptive_link"] = c.deceptive_link;
  content["credential_request"] = c.credential_request;
  content["machine_sender"] = c.machine_sender;
  content["calendar_invite"] = c.calendar_invite;
  content["thread_reply"] = c.thread_reply;
  j["content_signals"] = std::move(content);
  return j;
}

std::expected<std::string, EmailParseError> parsed_stage1_serialize(const ParsedStage1& parsed) {
  // Building the tree and writing it both happen inside the try, so a standard exception from
  // either becomes SerializeFailed. The text of e.what() is copied into the error's own string and
  // outlives the exception.
  try {
    return core::json_write_compact(parsed_stage1_json(parsed));
  } catch (const std::exception& e) {
    return std::unexpected(EmailParseError{EmailParseError::Kind::SerializeFailed, e.what()});
  }
}

}  // namespace pellacrest::email_parser
