// Chooses which parts of a message are its text bodies, HTML bodies and attachments, following
// the usual reading of multipart/alternative, related and mixed structures.
#pragma once

#include <cstddef>
#include <vector>

#include "email-parser/mime/gmime_message.hpp"

namespace pellacrest::email_parser {

struct BodyLists {
  std::vector<std::size_t> html;  // indexes into MimeMessage::parts(), in reading order
  std::vector<std::size_t> text;
  std::vector<std::size_t> attachments;
};

BodyLists body_lists(const MimeMessage& message);

}  // namespace pellacrest::email_parser
