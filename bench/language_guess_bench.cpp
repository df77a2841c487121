// Timed driver for the language guess, which runs on every incoming message: 1 MB of Latin text
// without stop words (both passes run) and 1 MB of CJK text (the script pass decides), each next
// to a plain core::decode_utf8 loop over the same bytes. Targets: at most 3x and 1.5x of it.
//
// Usage: bench_language_guess_bench [rounds]   (default 7; the best round of each is reported)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ai/lang/language_guess.hpp"
#include "core/unicode.hpp"

namespace {

using namespace pellacrest;
using Clock = std::chrono::steady_clock;

std::string latin_text(std::size_t bytes) {
  const std::vector<std::string> words = {"meeting", "budget", "quarter", "review", "project", "shipment",
                                          "résumé", "naïve", "Grüße", "numbers", "launch", "Draft", "invoice",
                                          "schedule", "Kalender", "mañana", "reunión", "projet", "Termin"};
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < bytes) {
    out += words[rng() % words.size()];
    out += (rng() % 12 == 0) ? ".\n" : " ";
  }
  return out;
}

std::string cjk_text(std::size_t bytes) {
  std::mt19937 rng(11);
  std::string out;
  while (out.size() < bytes) {
    core::append_utf8(out, static_cast<char32_t>(0x4E00 + rng() % 0x5000));
    if (rng() % 30 == 0) out += "\xE3\x80\x82";  // ideographic full stop
  }
  return out;
}

double best_ms(int rounds, const auto& fn) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

volatile std::size_t sink;

void run(const char* name, const std::string& text, double target, int rounds) {
  const double decode = best_ms(rounds, [&] {
    std::size_t sum = 0;
    std::string_view rest = text;
    while (auto d = core::decode_utf8(rest)) {
      sum += d->scalar;
      rest.remove_prefix(d->length);
    }
    sink = sum;
  });
  std::string guess;
  const double detect = best_ms(rounds, [&] { guess = ai::detect_language(text).value_or("none"); });
  std::printf("%-6s %7.2f MB  decode %7.3f ms  detect %7.3f ms  ratio %.2f (target %.1f)  guess %s\n", name,
              static_cast<double>(text.size()) / 1e6, decode, detect, detect / decode, target, guess.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  run("latin", latin_text(1'000'000), 3.0, rounds);
  run("cjk", cjk_text(1'000'000), 1.5, rounds);
}
