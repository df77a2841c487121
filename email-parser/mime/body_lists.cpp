/*
 * Sorts the parts of a message into text, HTML and attachment lists by walking the part tree with
 * an explicit stack, so nesting does not deepen the call stack. Each multipart gets a frame that
 * inherits the collecting state of its parent and remembers the list lengths at its start. Leaves
 * are sorted as they are met, and when an alternative ends, those lengths show whether one list
 * gained nothing and must borrow from the other.
 */
#include "email-parser/mime/body_lists.hpp"

#include "core/ascii.hpp"

#include <gmime/gmime.h>

#include <string>

#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

// Plain comparison suffices because MimeMessage stores types in lower case.
bool inline_media(const MimePart& p) {
  return p.type == "image" || p.type == "audio" || p.type == "video";
}

// Only the presence of a name counts, not its content.
bool has_name(const MimePart& p) {
  const char* filename = g_mime_object_get_content_disposition_parameter(p.object, "filename");
  if (filename == nullptr) filename = g_mime_object_get_content_type_parameter(p.object, "name");
  return filename != nullptr;
}

bool disposition_attachment(const MimePart& p) {
  const char* d = g_mime_object_get_disposition(p.object);
  return d != nullptr && core::iequals_ascii(d, "attachment");
}

struct Frame {
  std::vector<std::size_t> parts;
  std::size_t next = 0;
  std::string multipart_type;
  // True for an alternative and for everything nested in it.
  bool in_alternative = false;
  bool text_active = true;  // the text list still collects in this frame
  bool html_active = true;
  std::size_t text_length = 0;  // list lengths when the frame began
  std::size_t html_length = 0;
};

}  // namespace

BodyLists body_lists(const MimeMessage& message) {
  BodyLists lists;
  const auto& parts = message.parts();
  if (parts.empty()) return lists;
  std::vector<Frame> stack;
  // An artificial "mixed" frame holds part 0, so a message without multiparts takes the same path.
  stack.push_back(Frame{{0}, 0, "mixed", false, true, true, 0, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.parts.size()) {
      // In an alternative, a branch that added to only one list lends its parts to the other.
      if (f.multipart_type == "alternative" && f.text_active && f.html_active) {
        bool text_grew = lists.text.size() != f.text_length;
        bool html_grew = lists.html.size() != f.html_length;
        if (!text_grew && html_grew) {
          for (std::size_t k = f.html_length; k < lists.html.size(); ++k) {
            lists.text.push_back(lists.html[k]);
          }
        } else if (!html_grew && text_grew) {
          for (std::size_t k = f.text_length; k < lists.text.size(); ++k) {
            lists.html.push_back(lists.text[k]);
          }
        }
      }
      stack.pop_back();
      continue;
    }
    const std::size_t position = f.next++;
    const MimePart& part = parts[f.parts[position]];
    if (part.kind == PartKind::multipart) {
      // Built completely before the push, which may move the stack's storage and leave f dangling.
      Frame child{part.children,
                  0,
                  part.subtype,
                  f.in_alternative || part.subtype == "alternative",
                  f.text_active,
                  f.html_active,
                  lists.text.size(),
                  lists.html.size()};
      stack.push_back(std::move(child));
      continue;
    }
    bool text_plain = part.type == "text" && part.subtype == "plain";
    bool text_html = part.type == "text" && part.subtype == "html";
    // A first part may be a body even with a file name; later ones must not be in a "related", and
    // later text must be unnamed. A named text/plain in second place is therefore an attachment.
    bool is_inline = !disposition_attachment(part) &&
                     (text_plain || text_html || inline_media(part)) &&
                     (position == 0 || (f.multipart_type != "related" &&
                                        (inline_media(part) || !has_name(part))));
    std::size_t index = f.parts[position];
    if (!is_inline) {
      lists.attachments.push_back(index);
      continue;
    }
    // Direct branches go to one list only; the end of the frame fills the other if it gained
    // nothing.
    if (f.multipart_type == "alternative") {
      if (text_plain) lists.text.push_back(index);
      else if (text_html) lists.html.push_back(index);
      else lists.attachments.push_back(index);
      continue;
    }
    if (f.in_alternative) {
      // Set before the pushes below, so in a multipart nested in an alternative a plain text, and
      // what follows it here, stays out of the HTML list.
      if (text_plain) f.html_active = false;
      if (text_html) f.text_active = false;
    }
    // Outside an alternative both lists collect: a "mixed" with text 1 and picture 2 gives 1, 2 in
    // each.
    if (f.text_active) lists.text.push_back(index);
    if (f.html_active) lists.html.push_back(index);
    // Inline pictures, sound and video are also listed as attachments, so the summary of a
    // message's files never misses one that happens to sit between text parts.
    if (inline_media(part)) lists.attachments.push_back(index);
  }
  return lists;
}

}  // namespace pellacrest::email_parser
