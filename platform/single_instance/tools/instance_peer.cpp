// A second program for the single-instance tests: started with PELLACREST_SI_ID naming the
// identifier, it is a later copy that forwards its own command line and exits 0, or the first
// copy, which prints "first" and then one JSON line per forwarded message until its standard
// input closes. A refused lock prints why and exits 4; a failed forwarding exits 3.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/single_instance/single_instance.hpp"

namespace si = pellacrest::platform::single_instance;

int main(int argc, char** argv) {
  const char* id = std::getenv("PELLACREST_SI_ID");
  if (id == nullptr) return 64;
  std::vector<std::string> args(argv, argv + argc);
  auto paths = si::instance_paths(id);
  si::Start s = si::start(paths);
  if (s.refused) {
    std::fprintf(stderr, "%s\n", s.refused->c_str());
    return 4;
  }
  if (s.warning) std::fprintf(stderr, "%s\n", s.warning->c_str());
  if (s.later) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (auto failed = si::forward(paths, ec ? std::string() : cwd.string(), args)) {
      std::fprintf(stderr, "%s\n", failed->c_str());
      return 3;
    }
    return 0;
  }

  // This thread plays the main thread: it runs what the guard posts.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool done = false;
  std::thread stdin_watch([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  });
  s.guard->serve(
      [&](std::function<void()> fn) {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(fn));
        cv.notify_all();
      },
      [](std::vector<std::string> forwarded, std::string folder) {
        nlohmann::ordered_json line{{"folder", folder}, {"args", forwarded}};
        std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        std::fflush(stdout);
      });
  std::printf("first\n");
  std::fflush(stdout);
  for (;;) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done || !queue.empty(); });
    if (queue.empty()) break;
    auto fn = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    fn();
  }
  s.guard->stop();
  stdin_watch.join();
  return 0;
}
