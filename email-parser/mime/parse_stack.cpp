#include "email-parser/mime/parse_stack.hpp"

#include <pthread.h>

#include <cstdint>

namespace pellacrest::email_parser {
namespace {

// The lowest address of this thread's stack; none when the system does not say.
std::uintptr_t stack_low_end() {
  thread_local std::uintptr_t low = [] {
    pthread_attr_t attr;
    // For the main thread glibc reads /proc/self/maps and the stack limit.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
    void* address = nullptr;
    std::size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? reinterpret_cast<std::uintptr_t>(address) : std::uintptr_t{0};
  }();
  return low;
}

struct Start {
  void (*body)(void*);
  void* context;
};

void* thread_main(void* start) {
  auto* s = static_cast<Start*>(start);
  s->body(s->context);
  return nullptr;
}

}  // namespace

std::size_t parse_stack_left() {
  std::uintptr_t low = stack_low_end();
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // An unknown stack is taken as ample: hopping would not make it known.
  if (low == 0) return kParseStackNeed;
  return here > low ? here - low : 0;
}

namespace detail {

bool run_on_fresh_stack(void (*body)(void*), void* context) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  Start start{body, context};
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, kParseStackBytes) == 0 &&
                 pthread_create(&thread, &attr, thread_main, &start) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace detail
}  // namespace pellacrest::email_parser
