// Timed driver for the SMTP reply reader: the largest reply the limits let through (256 lines,
// 1 MiB) handed over one byte per read, as a server trickling it would, and in 4 KiB reads.
// Target: under a second one byte at a time (the step time-out is 30 s).
//
// Usage: bench_smtp_reply_bench [rounds]   (default 5; the best round of each is reported)

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <variant>

#include "connectors/smtp/smtp_reply.hpp"

namespace {

using namespace pellacrest::connectors;
using Clock = std::chrono::steady_clock;

// Reads the reply the way the client does: append what arrived, ask the reader again.
double seconds_to_read(const std::string& reply, std::size_t step) {
  const auto start = Clock::now();
  SmtpReplyReader reader;
  std::string buffer;
  for (std::size_t given = 0;;) {
    auto r = reader.next(buffer);
    if (std::holds_alternative<SmtpReplyParsed>(r)) break;
    if (std::holds_alternative<SmtpReplyError>(r) || given == reply.size()) {
      std::fprintf(stderr, "the reply did not read\n");
      std::exit(1);
    }
    const std::size_t n = std::min(step, reply.size() - given);
    buffer.append(reply, given, n);
    given += n;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string reply;
  for (int i = 0; i < 256; ++i) reply += (i < 255 ? "250-" : "250 ") + std::string(4090, 'x') + "\r\n";
  for (std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) best = std::min(best, seconds_to_read(reply, step));
    std::printf("1 MiB reply in reads of %zu bytes: %.4f s%s\n", step, best,
                step == 1 ? (best < 1.0 ? " (target: < 1 s, met)" : " (target: < 1 s, MISSED)") : "");
  }
  return 0;
}
