// libFuzzer target: the organisation cache file (a file the program did not just write: it may
// have been edited or damaged), read through the real file read path from a private folder.
// A cache that reads must serialise and read back as the same text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "receiver/store/org_cache_file.hpp"
#include "receiver/types/org_cache.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellacrest::receiver;
  static const fs::path dir = [] {
    char name[] = "/tmp/fuzz-org-cache-XXXXXX";
    return fs::path(mkdtemp(name));
  }();
  {
    std::ofstream out(dir / org_cache_file_name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto cache = receiver_org_cache_read(dir);
  if (!cache) return 0;
  const std::string text = org_cache_serialize(*cache);
  {
    std::ofstream out(dir / org_cache_file_name, std::ios::binary | std::ios::trunc);
    out << text;
  }
  auto again = receiver_org_cache_read(dir);
  if (!again || org_cache_serialize(*again) != text) {
    std::fprintf(stderr, "the cache does not read back as written: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}
