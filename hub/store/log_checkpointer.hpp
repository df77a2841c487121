#pragma once

// Copies a store's write-ahead log into its file on a thread and connection of their own, so
// that a commit of the writer does not wait for the copy of the whole log. The writer copies
// itself only the few commits that came in during that copy (the log starts again from its
// beginning only when it was copied whole before the writer's next transaction), and the whole
// log when it has grown far past the mark (copies that keep failing, or no connection of our own).

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace pellacrest::hub {

class LogCheckpointer {
 public:
  struct Marks {
    int due_frames;       // a log of this many frames is copied in the background
    int backstop_frames;  // ... and of this many by the writer itself, in its commit
  };

  // Hooks into the commits of `writer` (whose owner must not commit while this is made or
  // dropped); `path` is its database file.
  LogCheckpointer(sqlite3* writer, const std::string& path, Marks marks);
  // Stops, cutting a copy under way short (the log keeps what it did not copy), and unhooks.
  ~LogCheckpointer();
  LogCheckpointer(const LogCheckpointer&) = delete;
  LogCheckpointer& operator=(const LogCheckpointer&) = delete;

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  void run();

  sqlite3* writer_;
  Marks marks_;
  sqlite3* own_ = nullptr;  // the copies' connection; none when it could not be opened
  std::mutex mutex_;
  std::condition_variable wake_;
  // Rounds of the log: it starts again from its beginning once copied whole.
  long round_ = 0;       // the writer's, in its commits
  int last_frames_ = 0;  // the writer's, in its commits
  long asked_in_ = -1;   // the round whose log the thread was asked to copy; guarded by mutex_
  long copied_in_ = -1;  // ... and has copied what it could of; guarded by mutex_
  bool due_ = false;     // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace pellacrest::hub
