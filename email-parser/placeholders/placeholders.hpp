// Links and e-mail addresses of a text replaced by numbered placeholders before the text goes
// to a language model, and put back afterwards; the restore refuses an answer in which the
// model dropped, invented, duplicated or glued a placeholder, a link, an address or a number.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellacrest::email_parser {

struct PlaceholderSet {
  std::string masked;
  std::vector<std::string> links;    // [[LINK_n]] stands for links[n-1]
  std::vector<std::string> emails;   // [[EMAIL_n]] stands for emails[n-1]
  std::vector<std::string> numbers;  // runs of five or more digits outside the placeholders
  bool operator==(const PlaceholderSet&) const = default;
};

struct RestoreError {
  enum class Kind { PlaceholdersChanged, LinkOrAddressChanged, NumberMissing, NumberAdded };
  Kind kind;
  std::string number;  // the number, for NumberMissing and NumberAdded
  bool operator==(const RestoreError&) const = default;
};

std::string_view restore_error_name(RestoreError::Kind kind);

PlaceholderSet placeholders_mask(std::string_view text);
// The answer with its placeholders replaced by the stored values; `set` is not changed.
std::expected<std::string, RestoreError> placeholders_restore(std::string_view answer,
                                                              const PlaceholderSet& set);

struct LinksAndEmails {
  std::vector<std::string> links;   // sorted
  std::vector<std::string> emails;  // sorted
  bool operator==(const LinksAndEmails&) const = default;
};
LinksAndEmails extract_links_and_emails(std::string_view text);

// clean_text, then soft hyphens, combining grapheme joiners and word joiners removed, so that
// a model cannot hide a link or a number behind invisible characters.
std::string restore_normalize(std::string_view text);

}  // namespace pellacrest::email_parser
