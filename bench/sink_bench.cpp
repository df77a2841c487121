// Timed driver for the transfer sink: writes 1 GiB in 1 MiB chunks through sink_write and
// finishes it (flush, digest, publish, sidecar, mark), next to a plain loop over the same
// chunks that pwrites them to a file, hashes them with SHA-256 and fsyncs once. In order the
// sink's digest is ready at the last chunk, so the ratio should be near 1; chunks out of order
// add one sequential read of the part at finish.
//
// Usage: bench_sink_bench [folder]   (default: /dev/shm when present, so the disk's speed does
// not drown the cost being measured; pass a folder on disk to include it).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "receiver/sink/sink.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/sha256_stream.hpp"

namespace {

using namespace pellacrest;
using namespace pellacrest::receiver;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kChunks = 1024;
constexpr std::uint64_t kTotal = std::uint64_t{kChunk} * kChunks;
constexpr std::string_view kOwner = "receiver-engine";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "sink_bench: %s\n", what.c_str());
  return 1;
}

// pwrite + SHA-256 over the chunks in order, one fsync at the end.
std::expected<std::pair<double, std::string>, std::string> reference_run(const fs::path& file,
                                                                          const std::vector<std::uint8_t>& chunk) {
  const auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot create " + file.string());
  core::Sha256Stream hash;
  for (std::size_t i = 0; i < kChunks; ++i) {
    const off_t at = static_cast<off_t>(i * kChunk);
    if (::pwrite(fd, chunk.data(), chunk.size(), at) != static_cast<ssize_t>(chunk.size())) {
      ::close(fd);
      return std::unexpected(std::string("pwrite failed"));
    }
    hash.update(chunk);
  }
  ::fsync(fd);
  ::close(fd);
  const std::string digest = core::base64url_encode(hash.digest());
  return std::pair{ms_since(start), digest};
}

std::expected<std::pair<double, std::string>, std::string> sink_run(const fs::path& save,
                                                                     const std::vector<std::uint8_t>& chunk,
                                                                     const std::vector<std::size_t>& order) {
  auto registry = sink_registry_new();
  SinkOpenRequest req;
  req.v = 1;
  req.xfer = "xf_0123456789ABCDEFGHJKMNPQRS";
  req.dir = (save / "2026-03" / "Direct" / "bench").string();
  req.files.push_back(ManifestFileDto{0, "big.bin", kTotal, std::nullopt});
  req.totalBytes = kTotal;

  const auto start = Clock::now();
  auto id = sink_open(*registry, save, req, kOwner);
  if (!id) return std::unexpected(id.error());
  for (std::size_t i : order) {
    auto w = sink_write(*registry, *id, 0, i * kChunk, chunk, kOwner);
    if (!w) return std::unexpected(w.error());
  }
  auto out = sink_finish(*registry, *id, 0, kOwner);
  if (!out) return std::unexpected(out.error());
  return std::pair{ms_since(start), out->sha256};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1])
                        : fs::exists("/dev/shm") ? fs::path("/dev/shm")
                                                 : fs::temp_directory_path();
  const fs::path folder = base / fmt::format("pellacrest-sink-bench-{}", ::getpid());
  fs::create_directories(folder);

  // One chunk repeated: the cost measured is writing and hashing, not making data.
  std::vector<std::uint8_t> chunk(kChunk);
  core::random_fill(chunk);

  std::vector<std::size_t> in_order(kChunks);
  for (std::size_t i = 0; i < kChunks; ++i) in_order[i] = i;
  std::vector<std::size_t> shuffled = in_order;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));

  // Rounds alternate the three runs so that a busy machine slows each alike; the best of each
  // is reported.
  constexpr int kRounds = 3;
  std::pair<double, std::string> ref{1e300, ""}, sink{1e300, ""}, shuffled_run{1e300, ""};
  auto keep_best = [](std::pair<double, std::string>& best, const std::pair<double, std::string>& r) {
    if (r.first < best.first) best = r;
  };
  for (int round = 0; round < kRounds; ++round) {
    auto r = reference_run(folder / "reference.bin", chunk);
    if (!r) return fail(r.error());
    fs::remove(folder / "reference.bin");
    keep_best(ref, *r);

    auto s = sink_run(folder / "save-a", chunk, in_order);
    if (!s) return fail(s.error());
    fs::remove_all(folder / "save-a");
    keep_best(sink, *s);

    auto o = sink_run(folder / "save-b", chunk, shuffled);
    if (!o) return fail(o.error());
    fs::remove_all(folder / "save-b");
    keep_best(shuffled_run, *o);
  }
  fs::remove_all(folder);

  if (sink.second != ref.second || shuffled_run.second != ref.second)
    return fail("digests differ from the reference");

  const double gib = static_cast<double>(kTotal) / (1 << 30);
  std::printf("folder: %s\n", base.c_str());
  std::printf("pwrite + SHA-256 loop:        %8.1f ms  %6.2f GiB/s\n", ref.first, gib / (ref.first / 1000));
  std::printf("sink write + finish in order: %8.1f ms  %6.2f GiB/s  ratio %.2f\n", sink.first,
              gib / (sink.first / 1000), sink.first / ref.first);
  std::printf("sink write + finish shuffled: %8.1f ms  %6.2f GiB/s  ratio %.2f\n",
              shuffled_run.first, gib / (shuffled_run.first / 1000), shuffled_run.first / ref.first);
  return 0;
}
