// Stand-alone driver for the libFuzzer-style targets: with no arguments it runs one input from
// standard input (how afl-fuzz feeds a fork-server build); with file arguments it runs each file
// in turn in one process, so a corpus can be replayed under the sanitizers and leaks show at exit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int run(std::istream& in) {
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A fresh heap copy of exactly the input's size, so a read past the end hits ASan's red zone.
  std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
  return LLVMFuzzerTestOneInput(exact.data(), exact.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return run(std::cin);
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    run(file);
  }
  std::fprintf(stderr, "ran %d inputs\n", argc - 1);
  return 0;
}
