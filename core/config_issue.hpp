// One validation problem of a settings document: the member path it concerns and a stable
// snake_case code. Lists of them answer the e-mail and AI settings checks.
#pragma once

#include <optional>
#include <string>

namespace pellacrest::core {

struct ConfigIssue {
  // Dotted member path ("imap.host"); absent only for an issue about the whole document
  // ("malformed"), written as null.
  std::optional<std::string> field;
  std::string code;

  bool operator==(const ConfigIssue&) const = default;
};

}  // namespace pellacrest::core
