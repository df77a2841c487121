// One running copy of the windowed program per data folder. The first copy holds an flock on
// "<identifier>-sim.lock" in the application data folder itself (in a private runtime folder
// only when there is no data folder) and listens on a socket in the abstract namespace, named
// after the uid and that folder, so its address always fits; a later copy finds the lock taken,
// hands its folder and arguments over the socket and exits. Both ends talk only to a peer of
// the same uid (SO_PEERCRED), which is what keeps other users out of an abstract socket.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellacrest::platform::single_instance {

struct Paths {
  // Holds the lock: the data folder, else $XDG_RUNTIME_DIR/<identifier>, else
  // /tmp/<identifier>-<uid>.
  std::filesystem::path folder;
  std::filesystem::path lock;
  // The abstract socket's name, without its leading NUL byte.
  std::string socket;
  bool data_folder = false;
};

// The paths for `identifier`. `getenv` is the lookup (std::getenv by default) so tests can give
// their own environment.
Paths instance_paths(std::string_view identifier,
                     const std::function<const char*(const char*)>& getenv = nullptr);

// Creates the folder (0700) when missing. The data folder is accepted when it is a folder owned
// by this uid that nobody else may write to; a runtime folder only when it is a real folder of
// this uid without group or other bits. The error is one line for standard error.
std::optional<std::string> check_folder(const Paths& paths);

struct Timings {
  int attempts = 40;
  std::chrono::milliseconds attempt_pause{25};
  std::chrono::milliseconds answer_timeout{10000};
  // How long the running copy waits for the rest of a message once a peer connected.
  std::chrono::milliseconds read_deadline{2000};
};

// What the running copy does with a forwarded message; called on the main thread.
using Callback = std::function<void(std::vector<std::string> args, std::string working_folder)>;
// Runs the work later on the main thread.
using Post = std::function<void(std::function<void()>)>;

// The first copy's hold on the lock and the listening socket, for the whole run.
struct Start;

class Guard {
 public:
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Starts taking forwarded messages: each whole message from a same-uid peer goes to
  // `callback` through `post`, and the peer gets its answer once the callback ran. Messages
  // sent before this call wait in the socket's queue. Call once.
  void serve(Post post, Callback callback);
  // Stops serving, closes the socket, releases the lock. The destructor does the same; calling
  // it twice is harmless.
  void stop();

  const Paths& paths() const;

 private:
  struct Impl;
  explicit Guard(std::unique_ptr<Impl> impl);
  friend Start start(const Paths& paths, const Timings& timings);
  std::unique_ptr<Impl> impl_;
};

// The outcome of the start check.
struct Start {
  // Set in the first copy.
  std::unique_ptr<Guard> guard;
  // True in a later copy: forward, then exit (0 once the running copy took the message).
  bool later = false;
  // Set when the lock could be neither taken nor found taken (a refused folder, an unreadable
  // lock file): another copy may hold the data folder, so this one must not start.
  std::optional<std::string> refused;
  // A warning for standard error in the first copy: it holds the lock, but its socket could not
  // be made, so it runs without taking forwarded starts.
  std::optional<std::string> warning;
};

// Checks the folder, takes the lock without waiting and, as its holder, listens.
Start start(const Paths& paths, const Timings& timings = {});

// The later copy's side: up to `attempts` connects `attempt_pause` apart, the 1543 message,
// then the answer within `answer_timeout`. Returns the warning line when forwarding failed:
// the caller then says so and exits non-zero, since nothing reached the running copy.
std::optional<std::string> forward(const Paths& paths, std::string_view working_folder,
                                   std::span<const std::string> args, const Timings& timings = {});

}  // namespace pellacrest::platform::single_instance
