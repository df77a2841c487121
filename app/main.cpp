// Process entry of the desktop program.
#include <cstdlib>

#include "app/shell/process_entry.hpp"

int main(int argc, char** argv) { std::exit(pellacrest::app::app_main(argc, argv)); }
