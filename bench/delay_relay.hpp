// A TCP relay on 127.0.0.1 in front of a local server that holds back every byte for a fixed
// time in each direction, as the round trip to a distant mail server would: what is read at t is
// written on at t + delay, in order, at no limit of rate. Two threads per direction and
// connection, all joined by stop() (or the destructor).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pellacrest::bench {

class DelayRelay {
 public:
  DelayRelay(std::uint16_t target_port, std::chrono::milliseconds delay) : target_port_(target_port), delay_(delay) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      throw std::runtime_error("relay: cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DelayRelay() { stop(); }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::uint16_t port() const { return port_; }

  void stop() {
    if (stopping_.exchange(true)) return;
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard lock(links_mutex_);
    for (auto& link : links_) link->close();
    links_.clear();
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Bytes held back at most per direction; the reader waits beyond it, as a full window would.
  static constexpr std::size_t kHeldMax = 4 << 20;

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the sender closed
  };

  // One direction: a reader that stamps what arrives, a writer that sends it when due.
  struct Direction {
    int from = -1;
    int to = -1;
    std::chrono::milliseconds delay{};
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> queue;  // guarded by mutex
    std::size_t held = 0;     // guarded by mutex
    bool done = false;        // guarded by mutex
    std::thread reader, writer;

    void start() {
      reader = std::thread([this] { read_loop(); });
      writer = std::thread([this] { write_loop(); });
    }
    void push(Chunk c) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return held < kHeldMax || done; });
      held += c.bytes.size();
      queue.push_back(std::move(c));
      changed.notify_all();
    }
    void read_loop() {
      std::vector<char> buffer(65536);
      for (;;) {
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        push(Chunk{Clock::now() + delay, std::vector<char>(buffer.begin(), buffer.begin() + n)});
      }
      push(Chunk{Clock::now() + delay, {}});
    }
    void write_loop() {
      for (;;) {
        Chunk c;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return !queue.empty() || done; });
          if (queue.empty()) return;
          c = std::move(queue.front());
          queue.pop_front();
          held -= c.bytes.size();
          changed.notify_all();
        }
        std::this_thread::sleep_until(c.due);
        if (c.bytes.empty()) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        for (std::size_t sent = 0; sent < c.bytes.size();) {
          const ssize_t n = ::send(to, c.bytes.data() + sent, c.bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) {
            finish();
            return;
          }
          sent += static_cast<std::size_t>(n);
        }
      }
    }
    void finish() {
      std::lock_guard lock(mutex);
      done = true;
      changed.notify_all();
    }
  };

  struct Link {
    int client = -1;
    int server = -1;
    Direction up, down;
    void close() {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
      for (Direction* d : {&up, &down}) {
        d->finish();
        if (d->reader.joinable()) d->reader.join();
        if (d->writer.joinable()) d->writer.join();
      }
      ::close(client);
      ::close(server);
    }
  };

  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in target = loopback(target_port_);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto link = std::make_unique<Link>();
      link->client = client;
      link->server = server;
      link->up.from = client;
      link->up.to = server;
      link->down.from = server;
      link->down.to = client;
      link->up.delay = link->down.delay = delay_;
      link->up.start();
      link->down.start();
      std::lock_guard lock(links_mutex_);
      links_.push_back(std::move(link));
    }
  }

  std::uint16_t target_port_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex links_mutex_;
  std::vector<std::unique_ptr<Link>> links_;  // guarded by links_mutex_
};

}  // namespace pellacrest::bench
