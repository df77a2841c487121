// The UTF-8 checks, repair and White_Space trims that the parser runs over whole bodies and
// messages, with ASCII taken eight bytes at a time and the trims working from each end only.
// Results are exactly those of core's is_valid_utf8, to_valid_utf8 and trim_white_space.
#pragma once

#include <string>
#include <string_view>

namespace pellacrest::email_parser {

// End of the run of ASCII bytes that starts at `from`.
std::size_t ascii_run_end(std::string_view text, std::size_t from);
bool utf8_valid(std::string_view text);
std::string utf8_repaired(std::string_view text);
// The text itself when it is valid, else its repair; saves the copy for valid text.
class Utf8Text {
 public:
  explicit Utf8Text(std::string_view text);
  std::string_view view() const { return repaired_ ? std::string_view(owned_) : original_; }

 private:
  std::string_view original_;
  std::string owned_;
  bool repaired_ = false;
};

std::string_view trim_fast(std::string_view text);
std::string_view trim_end_fast(std::string_view text);  // White_Space removed from the end only
bool is_blank_fast(std::string_view text);

}  // namespace pellacrest::email_parser
