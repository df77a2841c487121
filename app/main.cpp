// Process entry of the desktop program.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/shell/process_entry.hpp"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Two malloc arenas: otherwise each thread that ever parsed or stored mail keeps one, with the
  // memory freed into it, and the peak grows with the mailbox.
  mallopt(M_ARENA_MAX, 2);
#endif
  std::exit(pellacrest::app::app_main(argc, argv));
}
