// libFuzzer target: SMTP replies as the client reads them. The first byte picks the read size;
// the rest is what the server sends. The replies read in those steps must be exactly the ones a
// reader given the whole text at once finds (the reader keeps its place between reads), and an
// EHLO answer's capabilities are read from every reply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connectors/smtp/smtp_reply.hpp"

using namespace pellacrest::connectors;

namespace {

struct Read {
  std::vector<std::string> replies;  // code, then the lines, for each reply
  std::string error;
  bool operator==(const Read&) const = default;
};

Read read_in_steps(std::string_view text, std::size_t step) {
  SmtpReplyReader reader;
  std::string buffer;
  Read out;
  std::size_t given = 0;
  while (true) {
    auto r = reader.next(buffer);
    if (auto* done = std::get_if<SmtpReplyParsed>(&r)) {
      std::string one = std::to_string(done->reply.code);
      for (const std::string& line : done->reply.lines) one += "\n" + line;
      out.replies.push_back(std::move(one));
      (void)parse_ehlo_capabilities(done->reply);
      buffer.erase(0, done->consumed);
      continue;
    }
    if (auto* err = std::get_if<SmtpReplyError>(&r)) {
      out.error = err->message;
      return out;
    }
    if (given == text.size()) return out;
    const std::size_t n = std::min(step, text.size() - given);
    buffer.append(text.substr(given, n));
    given += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (read_in_steps(text, step) != read_in_steps(text, text.size() + 1)) {
    std::fprintf(stderr, "replies read in steps of %zu differ from the one-shot read\n", step);
    std::abort();
  }
  return 0;
}
