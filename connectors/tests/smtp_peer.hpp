// Test helpers for real peers: a child process started from an argv list (never a shell) that
// announces its port as "PORT <n>" on stdout, temporary folders, openssl-made certificates, and
// running one coroutine to its end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace pellacrest::connectors::testing {

inline std::string source_dir() {
  if (const char* env = std::getenv("PELLACREST_SOURCE_DIR")) return env;
  return PELLACREST_SOURCE_DIR;
}

inline bool file_exists(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The shared temporary folder, with the string forms these tests build command lines from.
class TempDir : public pellacrest::test::TempDir {
 public:
  TempDir() : pellacrest::test::TempDir("pellacrest-smtp") {}
  std::string path() const { return pellacrest::test::TempDir::path().string(); }
  std::string operator/(const std::string& name) const { return file(name); }
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs argv to its end; answers its exit status (-1 when it could not start).
inline int run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that prints "PORT <n>" once it listens. Stopped (SIGTERM, then waited for) on destruction.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    out_ = fds[0];
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("PORT ", 0) == 0) {
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
        break;
      }
      line.clear();
    }
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  bool ready() const { return port_ != 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
};

// A self-signed certificate (EC P-256) for the given subjectAltName list; files <name>.crt/.key.
inline bool make_self_signed(const TempDir& dir, const std::string& name, const std::string& san) {
  return run_command({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-days", "30", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san,
                      "-keyout", dir / (name + ".key"), "-out", dir / (name + ".crt")}) == 0;
}

// A CA (<ca>.crt/.key) and a leaf <name>.crt/.key it signed for the subjectAltName list.
inline bool make_ca_and_leaf(const TempDir& dir, const std::string& ca, const std::string& name,
                             const std::string& san) {
  if (run_command({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-nodes", "-days", "30", "-subj", "/CN=" + ca, "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", dir / (ca + ".key"), "-out",
                   dir / (ca + ".crt")}) != 0)
    return false;
  if (run_command({"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-nodes", "-subj", "/CN=" + name, "-keyout", dir / (name + ".key"), "-out",
                   dir / (name + ".csr")}) != 0)
    return false;
  {
    std::ofstream ext(dir / (name + ".ext"));
    ext << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
  }
  return run_command({"/usr/bin/openssl", "x509", "-req", "-in", dir / (name + ".csr"), "-CA", dir / (ca + ".crt"),
                      "-CAkey", dir / (ca + ".key"), "-CAcreateserial", "-days", "30", "-extfile",
                      dir / (name + ".ext"), "-out", dir / (name + ".crt")}) == 0;
}

// Runs one coroutine on a fresh single-threaded io_context and answers its result.
template <class T>
T run_coro(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace pellacrest::connectors::testing
