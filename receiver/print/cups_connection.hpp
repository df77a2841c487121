// A connection to the print scheduler that its caller can give up on. libcups has no cancel of
// its own: a scheduler that accepts and never answers would hold the calling thread until its
// own time-outs (and the program's exit with it).
#pragma once

#include <cups/http.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace pellacrest::receiver {

class CupsConnection {
 public:
  // Every wait on the connection (its connect, each send and each answer) ends once `*stop` is
  // set (null: never) or `until` has passed, failing the libcups call under way. Null when no
  // connection was made by then, or the scheduler cannot be reached.
  static std::unique_ptr<CupsConnection> open(std::chrono::steady_clock::time_point until,
                                              const std::atomic<bool>* stop);
  ~CupsConnection();
  CupsConnection(const CupsConnection&) = delete;
  CupsConnection& operator=(const CupsConnection&) = delete;

  http_t* http() const { return http_; }
  // Whether the stop or the limit has come.
  bool gave_up() const;

 private:
  CupsConnection(std::chrono::steady_clock::time_point until, const std::atomic<bool>* stop)
      : until_(until), stop_(stop) {}
  static int keep_waiting(http_t* http, void* self);

  const std::chrono::steady_clock::time_point until_;
  const std::atomic<bool>* const stop_;
  http_t* http_ = nullptr;
};

}  // namespace pellacrest::receiver
