// libFuzzer target: the whole MIME walk (which also runs the sanitiser on the chosen HTML).
#include <cstddef>
#include <cstdint>

#include "email-parser/mime/mime_extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pellacrest::email_parser::mime_extract(pellacrest::core::ByteView(data, size));
  return 0;
}
