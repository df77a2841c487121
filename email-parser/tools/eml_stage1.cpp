// pellacrest-eml: prints the stage-1 parse of one .eml file as JSON, for looking at a message
// the way the sync sees it.
//   pellacrest-eml [--account ID] [--imap-host HOST] [--pretty] FILE
// Exit status: 0 parsed, 1 the bytes are no message, 2 usage or read error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/json_write.hpp"
#include "email-parser/stage1/stage1.hpp"
#include "email-parser/stage1/stage1_json.hpp"

namespace {

// Far above any message an IMAP server hands out; stops a mistaken argument eating memory.
constexpr std::streamoff kMaxFileBytes = 256LL * 1024 * 1024;

int usage() {
  std::cerr << "usage: pellacrest-eml [--account ID] [--imap-host HOST] [--pretty] FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string account = "dev";
  std::string imap_host;
  std::string path;
  bool pretty = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--account" && i + 1 < argc) {
      account = argv[++i];
    } else if (arg == "--imap-host" && i + 1 < argc) {
      imap_host = argv[++i];
    } else if (arg == "--pretty") {
      pretty = true;
    } else if (!arg.starts_with("--") && path.empty()) {
      path = arg;
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();

  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::cerr << "pellacrest-eml: cannot open " << path << "\n";
    return 2;
  }
  std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxFileBytes) {
    std::cerr << "pellacrest-eml: " << path << " is too large\n";
    return 2;
  }
  std::string raw(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(raw.data(), size)) {
    std::cerr << "pellacrest-eml: cannot read " << path << "\n";
    return 2;
  }

  using namespace pellacrest;
  auto parsed = email_parser::email_parse_stage1(core::as_bytes(raw), account, imap_host);
  if (!parsed) {
    std::cerr << "pellacrest-eml: " << parsed.error().message() << "\n";
    return 1;
  }
  auto json = email_parser::parsed_stage1_json(*parsed);
  std::cout << (pretty ? core::json_write_indented(json) : core::json_write_compact(json)) << "\n";
  return 0;
}
