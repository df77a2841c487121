// libFuzzer target: the quoted-text cut and the subject normalisation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "email-parser/quotes/quotes_cut.hpp"
#include "email-parser/threading/threading.hpp"

// Feeds the unrepaired input bytes to both functions and traps when the cut's new_text is not a
// prefix of its full_text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cut = pellacrest::email_parser::quotes_cut(text);
  // An empty new_text passes; a longer one traps.
  if (cut.full_text.compare(0, cut.new_text.size(), cut.new_text) != 0) __builtin_trap();
  (void)pellacrest::email_parser::normalize_subject(text);
  return 0;
}
