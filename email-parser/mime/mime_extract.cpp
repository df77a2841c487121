/*
 * Turns one raw message into a ParsedMime record. The parse yields a tree, or a tree of the
 * envelope fields alone when the message is refused for its bounds, and the walk reads header
 * fields, bodies and attachments from it. Body candidates are tried in list order, and the first
 * that survives decoding, cleaning and the leak tests wins. Trouble met on the way is remembered
 * across both body lists and marks the message unreadable only if no body is left. The tree must
 * be built, walked and freed on a stack deep enough for GMime's recursion.
 */
#include "email-parser/mime/mime_extract.hpp"

#include <gmime/gmime.h>

#include <algorithm>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "email-parser/mime/anchors.hpp"
#include "email-parser/mime/body_lists.hpp"
#include "email-parser/mime/body_repair.hpp"
#include "email-parser/mime/clean_text.hpp"
#include "email-parser/mime/digest.hpp"
#include "email-parser/mime/html_text.hpp"
#include "email-parser/mime/message_bounds.hpp"
#include "email-parser/mime/parse_stack.hpp"
#include "email-parser/sanitize/sanitize_html.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

std::string clean_trimmed(std::string_view text) {
  return std::string(core::trim_white_space(clean_text(text)));
}

std::vector<std::string> id_list(const std::optional<std::string>& header) {
  std::vector<std::string> ids;
  if (!header) return ids;
  // The parsed list belongs to this function: each id is copied into a std::string before the list
  // is freed, so nothing returned points into it.
  GMimeReferences* refs = g_mime_references_parse(nullptr, header->c_str());
  if (refs == nullptr) return ids;
  int count = g_mime_references_length(refs);
  for (int i = 0; i < count; ++i) {
    const char* id = g_mime_references_get_message_id(refs, i);
    if (id != nullptr) ids.emplace_back(id);
  }
  g_mime_references_free(refs);
  return ids;
}

// Mailboxes with an address, group members included, in header order.
std::vector<MailAddress> addresses(InternetAddressList* list) {
  std::vector<MailAddress> out;
  if (list == nullptr) return out;
  // Iterative over groups. GMime nests them, recursing once per level while it parses; the
  // bounds blank every field deeper than the levels read here.
  std::vector<std::pair<InternetAddressList*, int>> stack{{list, 0}};
  while (!stack.empty()) {
    // These references point into the vector, so the push_back below may leave them dangling. The
    // index is therefore advanced before the push, and the loop binds afresh on its next turn.
    auto& [current, next] = stack.back();
    if (next >= internet_address_list_length(current)) {
      stack.pop_back();
      continue;
    }
    InternetAddress* entry = internet_address_list_get_address(current, next++);
    if (INTERNET_ADDRESS_IS_GROUP(entry)) {
      InternetAddressList* members =
          internet_address_group_get_members(INTERNET_ADDRESS_GROUP(entry));
      // The top-level list makes the size 1, so a group at level 15 is found at size 15 and still
      // pushed, while one at level 16 is found at size 16 and skipped.
      if (members != nullptr && stack.size() <= kMaxAddressGroupDepth) stack.push_back({members, 0});
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(entry)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(entry));
    if (addr == nullptr || *addr == '\0') continue;
    MailAddress a;
    a.address = core::to_valid_utf8(addr);
    // GMime gives an empty name both for a bare address and for an empty quoted name, so an
    // empty name counts as none.
    const char* name = internet_address_get_name(entry);
    if (name != nullptr && *name != '\0') a.name = clean_trimmed(name);
    out.push_back(std::move(a));
  }
  return out;
}

// What the walk found for one body candidate.
struct Candidate {
  std::optional<std::string> body;  // the repaired text, when the part survives
  std::string rendered_from;        // the plain text an HTML body was rendered from
  bool trouble = false;
};

// A decode problem counts as base64 damage if the part was decoded as base64 or merely declares
// it. Problems under other encodings return false, so their text can still be used.
bool damaged_base64(const MimePart& part, bool problem) {
  if (!problem) return false;
  if (part_decoded_as_base64(part)) return true;
  auto cte = part_header(part, "Content-Transfer-Encoding");
  return cte && core::iequals_ascii(core::trim_white_space(*cte), "base64");
}

enum class View { html, text };

// Gives no body for damaged base64, a part that is neither HTML nor text, text that looks like raw
// base64, or blank text. Only the damage cases set trouble; a blank part is passed over quietly.
Candidate try_body(const MimePart& part, View view, const std::vector<std::string>& boundaries) {
  Candidate c;
  bool problem = part_decode_problem(part);
  if (damaged_base64(part, problem)) {
    c.trouble = true;
    return c;
  }
  c.trouble = problem;
  // A plain-text part in the HTML list is repaired as text and rendered afterwards, so the
  // line tests see its own lines rather than the markup around them.
  bool render_after = view == View::html && part.kind == PartKind::text;
  std::string rendered;
  bool valid = true;  // part_contents gives valid UTF-8
  if (part.kind == PartKind::html) {
    rendered = part_contents(part);
    if (view == View::text) {
      rendered = html_to_text(anchors_to_text(rendered));
      // The converted text is no longer assumed to be valid UTF-8, so it goes through clean_text
      // instead of clean_valid_text.
      valid = false;
    }
  } else if (part.kind == PartKind::text) {
    rendered = part_contents(part);
  } else {
    return c;
  }
  LeakCut leak =
      cut_mime_leak(valid ? clean_valid_text(rendered) : clean_text(rendered), boundaries);
  if (leak.cut) c.trouble = true;
  if (looks_like_raw_base64(leak.text)) {
    c.trouble = true;
    return c;
  }
  if (core::is_blank(leak.text)) return c;
  if (render_after) {
    // The HTML is made before the text is moved out. The blank test above ensures rendered_from is
    // non-empty here, which is how the walk tells a rendered body from a real HTML one.
    c.body = text_to_html(leak.text);
    c.rendered_from = std::move(leak.text);
  } else {
    c.body = std::move(leak.text);
  }
  return c;
}

std::optional<std::string> disposition(const MimePart& part) {
  const char* d = g_mime_object_get_disposition(part.object);
  if (d == nullptr) return std::nullopt;
  return std::string(d);
}

}  // namespace

std::optional<std::string> attachment_filename(const MimePart& part) {
  const char* name = g_mime_object_get_content_disposition_parameter(part.object, "filename");
  // The fallback applies only when "filename" is absent; one that is present but empty is kept as
  // an empty name.
  if (name == nullptr) name = g_mime_object_get_content_type_parameter(part.object, "name");
  if (name == nullptr) return std::nullopt;
  return clean_trimmed(name);
}

MimeAttachment attachment_record(const MimePart& part) {
  MimeAttachment a;
  // Tested on the header itself, so a part without one is recorded as octet-stream whatever type
  // GMime would assume for it.
  if (!part_header(part, "Content-Type")) {
    a.mime_type = "application/octet-stream";
  } else {
    GMimeContentType* type = g_mime_object_get_content_type(part.object);
    const char* media = type ? g_mime_content_type_get_media_type(type) : nullptr;
    const char* sub = type ? g_mime_content_type_get_media_subtype(type) : nullptr;
    a.mime_type = media ? media : "application";
    if (sub != nullptr && *sub != '\0') a.mime_type.append("/").append(sub);
    a.mime_type = core::to_valid_utf8(a.mime_type);
  }
  a.filename = attachment_filename(part);
  if (auto cid = part_header(part, "Content-ID")) {
    a.content_id = core::to_valid_utf8(core::str_trim_angle_brackets(*cid));
  }
  std::string contents = part_contents(part);
  a.size_bytes = contents.size();
  a.sha256 = sha256_hex(sha256_digest(contents));
  auto disp = disposition(part);
  a.inline_ = disp && core::iequals_ascii(*disp, "inline");
  bool disp_attachment = disp && core::iequals_ascii(*disp, "attachment");
  // An image with a Content-ID and no disposition counts as inline; the same image marked
  // "attachment" does not.
  a.is_inline_image =
      a.mime_type.starts_with("image/") && (a.inline_ || (a.content_id && !disp_attachment));
  a.calendar_inline = core::iequals_ascii(a.mime_type, "text/calendar") && !disp_attachment &&
                      (!a.filename || a.filename->empty());
  return a;
}

namespace {

ParsedMime walk(const MimeMessage& parsed, core::ByteView raw) {
  GMimeMessage* msg = parsed.message();
  ParsedMime out;

  out.in_reply_to = std::nullopt;
  auto in_reply_to = id_list(parsed.header("In-Reply-To"));
  if (!in_reply_to.empty()) out.in_reply_to = in_reply_to.front();
  out.references = id_list(parsed.header("References"));
  if (const char* subject = g_mime_message_get_subject(msg)) {
    std::string s = clean_trimmed(subject);
    if (!s.empty()) out.subject = std::move(s);
  }
  if (const char* id = g_mime_message_get_message_id(msg)) out.message_id = core::to_valid_utf8(id);
  auto from = addresses(g_mime_message_get_from(msg));
  if (!from.empty()) out.from = from.front();
  out.to = addresses(g_mime_message_get_to(msg));
  out.cc = addresses(g_mime_message_get_cc(msg));
  out.reply_to_list = addresses(g_mime_message_get_reply_to(msg));
  if (!out.reply_to_list.empty()) out.reply_to = out.reply_to_list.front();
  if (GDateTime* date = g_mime_message_get_date(msg)) {
    out.date_ms = static_cast<std::int64_t>(g_date_time_to_unix(date)) * 1000;
  }

  // The boundaries are owned strings, so they outlive the temporary Utf8Text whose view is scanned
  // here.
  std::vector<std::string> boundaries = find_boundaries(core::Utf8Text(core::as_chars(raw)).view());
  BodyLists lists = body_lists(parsed);
  const auto& parts = parsed.parts();
  // A container without sub-parts means the structure was cut short (GMime stops nesting at
  // its depth limit, though the bounds refuse deeper nesting first); when nothing readable is
  // left the message counts as unreadable.
  bool trouble = std::any_of(parts.begin(), parts.end(), [](const MimePart& p) {
    return p.kind == PartKind::multipart && p.children.empty();
  });

  for (std::size_t index : lists.html) {
    Candidate c = try_body(parts[index], View::html, boundaries);
    // Trouble is kept even when a later candidate succeeds. A damaged HTML part followed by
    // readable plain text sets it, yet the message is not unreadable because the text is there.
    trouble |= c.trouble;
    if (c.body) {
      // Sanitising comes before the move, since it reads the body that the move empties.
      out.html_sanitized = c.rendered_from.empty() ? sanitize_html(*c.body)
                                                   : sanitized_text_html(c.rendered_from);
      out.html = std::move(c.body);
      break;
    }
  }
  for (std::size_t index : lists.text) {
    Candidate c = try_body(parts[index], View::text, boundaries);
    trouble |= c.trouble;
    if (c.body) {
      out.text = std::move(*c.body);
      break;
    }
  }
  out.unreadable = trouble && core::is_blank(out.text) && !out.html;

  out.attachments.reserve(lists.attachments.size());
  for (std::size_t index : lists.attachments) {
    out.attachments.push_back(attachment_record(parts[index]));
  }
  return out;
}

}  // namespace

std::expected<MessageTree, MimeExtractError> parse_message_tree(core::ByteView raw) {
  auto parsed = MimeMessage::parse(raw);
  if (parsed) return MessageTree{std::move(*parsed), false};
  // Only a bounds refusal earns the envelope attempt. Other parse failures, and an envelope that
  // fails to parse too, end as not_a_message.
  if (parsed.error() == ParseFailure::refused) {
    if (auto envelope = MimeMessage::parse_envelope(raw)) return MessageTree{std::move(*envelope), true};
  }
  return std::unexpected(MimeExtractError::not_a_message);
}

ParsedMime mime_extract(const MessageTree& tree, core::ByteView raw) {
  if (!tree.refused) return walk(tree.message, raw);
  // The envelope's own source is walked, not the raw message, so the boundary scan covers only the
  // bytes this tree came from. Whatever the walk made of the body is then cleared, with both HTML
  // fields reset together.
  ParsedMime out = walk(tree.message, tree.message.source());
  out.text.clear();
  out.html.reset();
  out.html_sanitized.reset();
  out.attachments.clear();
  out.unreadable = true;
  return out;
}

std::expected<ParsedMime, MimeExtractError> mime_extract(core::ByteView raw) {
  return on_parse_stack([&]() -> std::expected<ParsedMime, MimeExtractError> {
    // The tree is local to the lambda, so it is freed on the parse stack too; only the finished
    // record or the error leaves.
    auto tree = parse_message_tree(raw);
    if (!tree) return std::unexpected(tree.error());
    return mime_extract(*tree, raw);
  });
}

}  // namespace pellacrest::email_parser
