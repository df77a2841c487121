// One running copy of the windowed program per user. The first copy holds an flock on
// "<identifier>-sim.lock" and listens on the stream socket "<identifier>-siw.sock", both in a
// private runtime folder ($XDG_RUNTIME_DIR/<identifier>/, else /tmp/<identifier>-<uid>/); a
// later copy finds the lock taken, hands its folder and arguments over the socket and exits.
// Both ends talk only to a peer of the same uid (SO_PEERCRED).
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
  std::filesystem::path folder;
  std::filesystem::path lock;
  std::filesystem::path socket;
};

// The paths for `identifier` under $XDG_RUNTIME_DIR (when set and absolute), else in the
// "instance" folder of the application data folder, and only when there is neither under /tmp.
// `getenv` is the lookup (std::getenv by default) so tests can give their own environment.
Paths instance_paths(std::string_view identifier,
                     const std::function<const char*(const char*)>& getenv = nullptr);

// Creates the folder (0700) when missing and accepts it only when it is a real folder owned
// by this uid without group or other bits. The error is one line for standard error.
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
  // Stops serving, removes the socket while its path still names it, releases the lock.
  // The destructor does the same; calling it twice is harmless.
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
  // True in a later copy: forward, then exit with code 0.
  bool later = false;
  // Set when the lock could be neither taken nor found taken (a refused folder, an unreadable
  // lock file): another copy may hold the data folder, so this one must not start.
  std::optional<std::string> refused;
  // A warning for standard error in the first copy: it holds the lock, but its socket could not
  // be made, so it runs without taking forwarded starts.
  std::optional<std::string> warning;
};

// Checks the folder, takes the lock without waiting and, as its holder, replaces a stale
// socket and listens.
Start start(const Paths& paths, const Timings& timings = {});

// The later copy's side: up to `attempts` connects `attempt_pause` apart, the 1543 message,
// then the answer within `answer_timeout`. Returns the warning line when forwarding failed.
std::optional<std::string> forward(const Paths& paths, std::string_view working_folder,
                                   std::span<const std::string> args, const Timings& timings = {});

}  // namespace pellacrest::platform::single_instance
