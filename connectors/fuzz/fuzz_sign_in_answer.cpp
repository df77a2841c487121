// libFuzzer target: the sign-in service's token and error answers (any bytes the token
// endpoint sends back), read as the token client reads them, at both ends of the clock.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "connectors/microsoft_oauth/ms_oauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellacrest::connectors;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::int64_t now : {std::int64_t{0}, std::numeric_limits<std::int64_t>::max()}) {
    if (auto read = ms_token_answer_read(body, now); read && read->access_token.empty()) __builtin_trap();
  }
  (void)ms_oauth_error_code(body);
  return 0;
}
