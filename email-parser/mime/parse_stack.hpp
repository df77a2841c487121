// Runs a message parse on a stack the parse bounds fit. GMime recurses per MIME level (at most
// kMaxMimeDepth) and per address group (at most kMaxAddressGroupDepth once blanked), as does
// freeing and writing out its tree, so a MimeMessage's whole life runs inside one of these calls.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace pellacrest::email_parser {

// What the worst message the bounds accept needs, with a wide margin (the sanitizers' frames
// included); and the stack of the thread a parse hops to when less is left.
inline constexpr std::size_t kParseStackNeed = std::size_t{1} << 20;
inline constexpr std::size_t kParseStackBytes = std::size_t{8} << 20;

// Bytes of this thread's stack below the caller's frame.
std::size_t parse_stack_left();

namespace detail {
// Runs body(context) on a new thread with kParseStackBytes of stack and joins it; false when no
// thread could be started.
bool run_on_fresh_stack(void (*body)(void*), void* context);
}  // namespace detail

// fn() inline when kParseStackNeed is left, else on a fresh thread whose exception, if any, is
// rethrown here. Calls nested inside one run inline.
template <typename Fn>
std::invoke_result_t<Fn&> on_parse_stack(Fn&& fn) {
  using Result = std::invoke_result_t<Fn&>;
  if (parse_stack_left() >= kParseStackNeed) return fn();
  struct Run {
    Fn& fn;
    std::optional<Result> result;
    std::exception_ptr error;
  } run{fn, std::nullopt, nullptr};
  auto body = [](void* context) {
    Run& r = *static_cast<Run*>(context);
    try {
      r.result.emplace(r.fn());
    } catch (...) {
      r.error = std::current_exception();
    }
  };
  // Without a thread the parse runs inline: the bounds keep its recursion small.
  if (!detail::run_on_fresh_stack(body, &run)) return fn();
  if (run.error) std::rethrow_exception(run.error);
  return std::move(*run.result);
}

}  // namespace pellacrest::email_parser
