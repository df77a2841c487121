#define PCRE2_CODE_UNIT_WIDTH 8
#include "email-parser/pattern.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace pellacrest::email_parser {
namespace {

// Generous for mail text, small enough that one pathological attempt ends in milliseconds.
constexpr std::uint32_t kMatchLimit = 2'000'000;
constexpr std::uint32_t kDepthLimit = 20'000;
constexpr std::uint32_t kHeapLimitKiB = 32 * 1024;

// Room for the groups of every pattern the parser has; one with more gets its own block.
constexpr std::uint32_t kSharedPairs = 16;

struct MatchContext {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;  // reused by every match on the thread
  MatchContext() {
    context = pcre2_match_context_create(nullptr);
    if (context == nullptr) std::abort();
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    pcre2_set_heap_limit(context, kHeapLimitKiB);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    data = pcre2_match_data_create(kSharedPairs, nullptr);
    if (data == nullptr) std::abort();
  }
  ~MatchContext() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    if (jit_stack != nullptr) pcre2_jit_stack_free(jit_stack);
  }
};

// One per thread: a match context carries the JIT stack, which must not be shared.
MatchContext& thread_context() {
  thread_local MatchContext ctx;
  return ctx;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

Pattern::Pattern(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "pattern does not compile at %zu: %s\n", static_cast<std::size_t>(offset),
                 reinterpret_cast<const char*>(message));
    std::abort();
  }
  // Without JIT the interpreter is used; both are bounded by the same limits.
  (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  std::uint32_t captures = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &captures);
  pairs_ = captures + 1;
}

Pattern::~Pattern() { pcre2_code_free(code_); }

std::optional<Match> Pattern::run(std::string_view subject, std::size_t offset,
                                  bool anchored) const {
  if (offset > subject.size()) return std::nullopt;
  MatchContext& ctx = thread_context();
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> own;
  pcre2_match_data* data = ctx.data;
  if (pairs_ > kSharedPairs) {
    own.reset(pcre2_match_data_create_from_pattern(code_, nullptr));
    if (!own) return std::nullopt;
    data = own.get();
  }
  // Callers hand in repaired UTF-8 only, so the per-call validity scan is skipped (it would
  // make repeated searches over one long text quadratic).
  std::uint32_t options = PCRE2_NO_UTF_CHECK | (anchored ? PCRE2_ANCHORED : 0);
  // pcre2_match runs the JIT code when it can and the interpreter otherwise (anchored runs).
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       offset, options, data, ctx.context);
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH && data == ctx.data) {
    // A run that hit a limit may have grown the block's backtracking frames to the heap limit;
    // a fresh block keeps that memory from staying with the thread.
    pcre2_match_data* fresh = pcre2_match_data_create(kSharedPairs, nullptr);
    if (fresh != nullptr) {
      pcre2_match_data_free(ctx.data);
      ctx.data = fresh;
    }
  }
  if (rc <= 0) return std::nullopt;  // no match, or a limit was hit
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  std::uint32_t pairs = pairs_;
  Match m;
  m.groups.resize(pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    if (i < static_cast<std::uint32_t>(rc) && ovector[2 * i] != PCRE2_UNSET) {
      m.groups[i] = Span{ovector[2 * i], ovector[2 * i + 1], true};
    }
  }
  return m;
}

std::optional<Match> Pattern::find(std::string_view subject, std::size_t offset) const {
  return run(subject, offset, false);
}

std::optional<Match> Pattern::match_at(std::string_view subject, std::size_t offset) const {
  return run(subject, offset, true);
}

namespace {
std::size_t next_char(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}
}  // namespace

std::vector<Match> Pattern::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t offset = 0;
  while (offset <= subject.size()) {
    auto m = find(subject, offset);
    if (!m) break;
    std::size_t next = m->end() > m->begin() ? m->end() : next_char(subject, m->end());
    out.push_back(std::move(*m));
    offset = next;
  }
  return out;
}

std::string Pattern::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  for (const Match& m : find_all(subject)) {
    out.append(subject.substr(copied, m.begin() - copied));
    out.append(replacement);
    copied = m.end();
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace pellacrest::email_parser
