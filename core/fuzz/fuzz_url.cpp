// libFuzzer target: the WHATWG URL parser. A parsed URL's serialisation must parse again to
// the same URL (href and every part), and its origin must be computable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellacrest::core;
  auto url = parse_url(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url) return 0;
  // Percent-encoding can take a serialisation past the input limit, which then refuses it.
  if (url->href().size() > kMaxUrlInput) return 0;
  auto again = parse_url(url->href());
  if (!again || again->href() != url->href() || again->scheme() != url->scheme() || again->host() != url->host() ||
      again->port() != url->port() || again->path() != url->path() || again->query() != url->query() ||
      again->fragment() != url->fragment() || again->username() != url->username() ||
      again->password() != url->password()) {
    std::fprintf(stderr, "re-parse differs: %s -> %s\n", url->href().c_str(),
                 again ? again->href().c_str() : "(refused)");
    std::abort();
  }
  (void)url->origin();
  return 0;
}
