// Timed driver for the generative guard on hostile input: the context-echo check with a context
// of 24-character lines against a long answer of near misses, and mask + neutralise + restore on
// a text of "<untrusted" openings, each at 1x and 10x the size. Target: 10x the input takes at
// most 12x the time (the guard stays linear).
//
// Usage: bench_ai_guard_bench [rounds]   (default 5; the best round of each is reported)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ai/pipeline/generate_guard.hpp"
#include "ai/pipeline/untrusted_tags.hpp"
#include "email-parser/placeholders/placeholders.hpp"

namespace {

using namespace pellacrest;
using Clock = std::chrono::steady_clock;

double best_ms(int rounds, const auto& fn) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Lines of 24 characters that share long prefixes, and an answer made of each line with its
// last character changed, so every line almost matches everywhere.
std::string context_of(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; out.size() + 25 <= chars; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%06zu", i);
    out += "context line number ";  // 20
    out += std::string(number).substr(2);  // 4
    out += '\n';
  }
  return out;
}

std::string answer_of(const std::string& context, std::size_t chars) {
  std::string out;
  std::size_t pos = 0;
  while (out.size() < chars) {
    const std::size_t nl = context.find('\n', pos);
    std::string line = context.substr(pos, nl - pos);
    line.back() = '#';
    out += line;
    out += ' ';
    pos = nl + 1 >= context.size() ? 0 : nl + 1;
  }
  return out;
}

std::string untrusted_openings(std::size_t chars) {
  std::string out;
  while (out.size() < chars) out += "<untrusted";
  return out;
}

volatile std::size_t sink;

void report(const char* name, double small, double large) {
  const double ratio = large / small;
  std::printf("%-28s 1x %9.3f ms  10x %9.3f ms  ratio %5.2f (target <= 12)  %s\n", name, small, large, ratio,
              ratio <= 12.0 ? "ok" : "TOO SLOW");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  double echo[2];
  for (int k = 0; k < 2; ++k) {
    const std::size_t scale = k == 0 ? 1 : 10;
    const std::string context = context_of(4000 * scale);
    const std::string answer = answer_of(context, 200000 * scale);
    echo[k] = best_ms(rounds, [&] { sink = ai::answer_echoes_context(answer, context) ? 1 : 0; });
  }
  report("answer_echoes_context", echo[0], echo[1]);

  double guard[2];
  for (int k = 0; k < 2; ++k) {
    const std::string text = untrusted_openings(200000 * (k == 0 ? 1 : 10));
    guard[k] = best_ms(rounds, [&] {
      const auto set = email_parser::placeholders_mask(text);
      const std::string neutral = ai::neutralise_email_tags(set.masked);
      const auto restored = email_parser::placeholders_restore(set.masked, set);
      sink = neutral.size() + (restored ? restored->size() : 0);
    });
  }
  report("mask+neutralise+restore", guard[0], guard[1]);
}
