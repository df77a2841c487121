#include "hub/store/log_checkpointer.hpp"

#include <sqlite3.h>

namespace pellacrest::hub {

namespace {

// What SQLite's own automatic checkpoint does; a busy log is left for a later commit. Answers
// the frames of the log copied by now.
int copy_log(sqlite3* db, const char* name) {
  int copied = 0;
  sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied);
  return copied;
}

}  // namespace

LogCheckpointer::LogCheckpointer(sqlite3* writer, const std::string& path, Marks marks)
    : writer_(writer), marks_(marks) {
  constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (sqlite3_open_v2(path.c_str(), &own_, flags, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(own_);
    own_ = nullptr;
  }
  sqlite3_wal_hook(writer_, on_commit, this);
  if (own_) thread_ = std::thread([this] { run(); });
}

LogCheckpointer::~LogCheckpointer() {
  sqlite3_wal_hook(writer_, nullptr, nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // A checkpoint stops between pages; what it copied stays copied.
    if (own_) sqlite3_interrupt(own_);
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  sqlite3_close_v2(own_);
}

int LogCheckpointer::on_commit(void* self, sqlite3* db, const char* name, int frames) {
  auto* c = static_cast<LogCheckpointer*>(self);
  if (frames < c->last_frames_) ++c->round_;  // the log started again from its beginning
  c->last_frames_ = frames;
  if (frames >= c->marks_.backstop_frames || (!c->own_ && frames >= c->marks_.due_frames)) {
    copy_log(db, name);
    return SQLITE_OK;
  }
  if (frames < c->marks_.due_frames) return SQLITE_OK;
  bool ask = false;
  bool tail = false;
  {
    std::lock_guard lock(c->mutex_);
    if (c->asked_in_ != c->round_) {
      c->asked_in_ = c->round_;
      c->due_ = ask = true;
    } else if (c->copied_in_ == c->round_) {
      // The log starts again from its beginning only if it was copied whole when the writer's
      // next transaction begins, and the copy beside it ends in the middle of one. The writer
      // copies what came in meanwhile itself (a few commits), between its transactions.
      c->asked_in_ = c->copied_in_ = -1;
      tail = true;
    }
  }
  if (ask) c->wake_.notify_one();
  if (tail) copy_log(db, name);
  return SQLITE_OK;
}

void LogCheckpointer::run() {
  // A connection opens the log at its first read; a checkpoint before that copies nothing.
  sqlite3_exec(own_, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
  for (;;) {
    long round = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return due_ || stopping_; });
      if (stopping_) return;
      due_ = false;
      round = asked_in_;
    }
    // Copies what no reader still needs.
    const int copied = copy_log(own_, nullptr);
    std::lock_guard lock(mutex_);
    if (asked_in_ != round) continue;  // a later round asked meanwhile
    if (copied > 0) {
      copied_in_ = round;
    } else {
      asked_in_ = -1;  // nothing could be copied: asked again at a later commit
    }
  }
}

}  // namespace pellacrest::hub
