/*
 * Holds a logind lock as an open descriptor and keeps the blocking D-Bus work on one worker
 * thread. send queues a request under the mutex and wakes run, which takes requests in order and
 * calls the inhibitor with the mutex released. One condition variable serves both directions: new
 * work or closing wakes the worker, and a finished request wakes drain.
 */
#include "platform/keep_awake/keep_awake.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/dbus/private_bus.hpp"

namespace pellacrest::platform::keep_awake {

namespace {

// A descriptor from logind's Inhibit, or -1.
int logind_inhibit() {
  GDBusConnection* bus = dbus::dbus_connect_private(G_BUS_TYPE_SYSTEM);
  if (bus == nullptr) return -1;
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  // Blocks the calling thread for up to 5000 ms if logind does not answer.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Pellacrest Receiver", "Receiving files", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
  int fd = -1;
  if (reply != nullptr) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The "h" value is an index into the descriptor list, not a descriptor. g_unix_fd_list_get
    // duplicates the entry, so the result outlives the list and the caller must close it.
    if (fds != nullptr && index >= 0) fd = g_unix_fd_list_get(fds, index, nullptr);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  if (fds != nullptr) g_object_unref(fds);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return fd;
}

}  // namespace

LogindInhibitor::~LogindInhibitor() {
  if (fd_ >= 0) ::close(fd_);
}

void LogindInhibitor::set(bool on) {
  if (on && fd_ < 0) {
    // A failed call leaves fd_ at -1, so a later on tries again.
    fd_ = logind_inhibit();
  } else if (!on && fd_ >= 0) {
    ::close(fd_);  // logind drops the lock when its descriptor closes
    fd_ = -1;
  }
}

KeepAwakeThread::KeepAwakeThread(std::unique_ptr<SleepInhibitor> inhibitor) : inhibitor_(std::move(inhibitor)) {
  thread_ = std::thread([this] { run(); });
}

KeepAwakeThread::~KeepAwakeThread() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void KeepAwakeThread::send(bool on) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    requests_.push_back(on);
  }
  wake_.notify_all();
}

void KeepAwakeThread::drain() {
  std::unique_lock lock(mutex_);
  // busy_ covers the request that is already popped but not yet applied, when the queue alone
  // would look finished.
  wake_.wait(lock, [this] { return requests_.empty() && !busy_; });
}

void KeepAwakeThread::run() {
  pthread_setname_np(pthread_self(), "keep-awake");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closed_ || !requests_.empty(); });
    // Tests the queue rather than closed_, so requests queued before closing are still applied.
    if (requests_.empty()) break;
    const bool on = requests_.front();
    requests_.pop_front();
    busy_ = true;
    // Released during the call so that send does not wait for D-Bus.
    lock.unlock();
    inhibitor_->set(on);
    lock.lock();
    busy_ = false;
    wake_.notify_all();
  }
  // The channel closed: the last request decided; the inhibitor releases a held lock as it goes.
}

}  // namespace pellacrest::platform::keep_awake
