/*
 * Talks to the Secret Service through libsecret without letting a silent service hold a caller for
 * ever. on_worker packs a call into a job for the single key-store thread, where get_now, set_now
 * or delete_now runs it on its own bus connection and answers through a promise. Three limits act
 * on it: the Deadline cancels and then cuts a call left unanswered, the caller's thread-local wait
 * limit ends the wait while the job goes on, and closing the Worker refuses queued jobs and
 * cancels the running one. from_gerror turns libsecret's errors into KeyStoreFailure.
 */
#include "platform/keystore/secret_service_key_store.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "core/descriptors.hpp"

namespace pellacrest::platform {

namespace {

// Attribute values longer than this are refused before they reach the bus.
constexpr std::size_t max_attribute_bytes = 1024;

// With SECRET_SCHEMA_NONE the schema's name takes part in the match along with the two attributes,
// so changing the name or an attribute's name would leave existing entries unfindable.
const SecretSchema* entry_schema() {
  static const SecretSchema schema = {
      "com.brightmantle.pellacrest.KeyStoreEntry",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// g_error_free does not take null, but unique_ptr skips its deleter for null, so an ErrorPtr can
// wrap an error that was not set.
struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
// Items may keep the proxy alive past the call, so it forgets the call's deadline first.
struct ServiceUnref {
  void operator()(SecretService* s) const noexcept {
    // The deadline lives on the worker thread's stack, so a prompt on a proxy that is still alive
    // would reach a dead object through deadline_of. The text must stay equal to kDeadlineKey,
    // which is declared further down.
    g_object_set_data(G_OBJECT(s), "pellacrest-deadline", nullptr);
    g_object_unref(s);
  }
};
using ServicePtr = std::unique_ptr<SecretService, ServiceUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* t) const noexcept { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// A list of SecretItem owned by us.
class ItemList {
 public:
  explicit ItemList(GList* list) : list_(list) {}
  ~ItemList() { g_list_free_full(list_, g_object_unref); }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  GList* get() const { return list_; }
  guint size() const { return g_list_length(list_); }

 private:
  GList* list_;
};

// How long a cancelled call may take to end by itself (a prompt is dismissed at the service)
// before its bus connection is cut under it.
constexpr std::chrono::milliseconds kCancelGrace{200};

// Cancels the call when the Secret Service does not answer within the time-out, so a service
// that never replies cannot block for ever. A prompt on screen stops the clock until the person
// answers it; quit cancels at once. Some waits take no cancellation (GLib's greeting to the bus,
// a prompt's end after its dismissal): a call still running a moment after the cancel has its
// own bus connection cut, which fails every wait on it.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : timeout_(timeout), cancellable_(g_cancellable_new()) {
    // due_ is set before the thread starts, since watch reads it in its first round.
    due_ = std::chrono::steady_clock::now() + timeout_;
    watcher_ = std::thread([this] { watch(); });
  }
  // The watcher is joined before the connection and the socket are closed, so a late cut cannot
  // shut a descriptor that is already gone. The bus is closed and not merely released, which ends
  // it even if something else still holds a reference.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (bus_socket_ >= 0) ::close(bus_socket_);
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // The bus connection the call runs on, from its socket on (before GLib's greeting, which no
  // cancellation reaches); closed when the call ends.
  void hold_bus_socket(int fd) {
    std::lock_guard lock(mutex_);
    // Our own descriptor, so the cut can never reach a descriptor number reused meanwhile.
    bus_socket_ = core::duplicate_close_on_exec(fd);
    // The cut may come before there is a socket, for example while the bus address is still being
    // looked up; cut_ remembers it, and the socket is shut on arrival.
    if (cut_) cut_locked();
  }
  void hold_bus(GDBusConnection* bus) { bus_ = bus; }
  bool expired() const {
    std::lock_guard lock(mutex_);
    return expired_;
  }
  bool quitting() const {
    std::lock_guard lock(mutex_);
    return quit_;
  }
  // Prompts are counted, so the clock stays stopped until the last of several has ended.
  void prompt_started() {
    std::lock_guard lock(mutex_);
    ++prompts_;
    cv_.notify_all();
  }
  void prompt_ended() {
    std::lock_guard lock(mutex_);
    if (prompts_ > 0) --prompts_;
    // The service gets the full time-out again after an answer, whatever was left before: with 30
    // s, a prompt answered 2 minutes into the call moves the limit to 2 minutes 30 s.
    due_ = std::chrono::steady_clock::now() + timeout_;
    cv_.notify_all();
  }
  void quit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    cv_.notify_all();
  }

 private:
  // Waits until the call is done, the program quits or the time is up. done_ seen in the loop ends
  // it without a cancel; the other two lead to the cancel and, if the call is still not done
  // kCancelGrace later, to the cut. A notification from a prompt method just makes it look at the
  // state again.
  void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (done_) return;
      if (quit_) break;
      if (prompts_ > 0) {
        cv_.wait(lock);
        continue;
      }
      // The wait can time out just as a prompt ends and moves due_. The copy taken before the wait
      // shows that, and the loop then waits for the new time instead of marking the call expired.
      const auto due = due_;
      if (cv_.wait_until(lock, due) == std::cv_status::timeout && !done_ && !quit_ && prompts_ == 0 &&
          due_ == due) {
        expired_ = true;
        break;
      }
    }
    // g_cancellable_cancel runs its handlers on this thread. With mutex_ held, a handler that came
    // back to this object would deadlock, and the call's own thread would be held up in
    // prompt_ended or expired.
    lock.unlock();
    g_cancellable_cancel(cancellable_);
    lock.lock();
    if (!cv_.wait_for(lock, kCancelGrace, [this] { return done_; })) cut_locked();
  }

  // Both directions shut: GLib sees the end of the stream and fails the calls under way at once.
  void cut_locked() {
    cut_ = true;
    // bus_socket_ is a duplicate of GLib's descriptor, but shutdown acts on the socket both share,
    // so GLib's side ends too. The duplicate itself stays open until the destructor.
    if (bus_socket_ >= 0) ::shutdown(bus_socket_, SHUT_RDWR);
  }

  const std::chrono::milliseconds timeout_;
  GCancellable* const cancellable_;
  GDBusConnection* bus_ = nullptr;  // the call's thread only
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_.
  std::chrono::steady_clock::time_point due_;
  int prompts_ = 0;
  bool done_ = false;
  bool expired_ = false;
  bool quit_ = false;
  bool cut_ = false;
  int bus_socket_ = -1;
  std::thread watcher_;
};

// A Secret Service proxy that tells the call's deadline when a prompt is on screen and when it
// was answered; the prompting itself is libsecret's.
constexpr const char* kDeadlineKey = "pellacrest-deadline";

Deadline* deadline_of(SecretService* self) {
  return static_cast<Deadline*>(g_object_get_data(G_OBJECT(self), kDeadlineKey));
}

// What pc_prompt_async keeps in order to put its own callback in between: the caller's callback
// and data, and the deadline to tell. It is made with new there and freed in pc_prompt_done.
struct PromptCall {
  GAsyncReadyCallback callback;
  gpointer user_data;
  Deadline* deadline;
};

}  // namespace
}  // namespace pellacrest::platform

extern "C" {
// GObject treats a pointer to the instance as a pointer to its parent type, so parent must be the
// first member, here and in the class struct.
struct PcSecretService {
  SecretService parent;
};
struct PcSecretServiceClass {
  SecretServiceClass parent_class;
};
}

// The macro declares pc_secret_service_class_init and pc_secret_service_init as static functions
// of the global scope, so their definitions stand outside the unnamed namespace; inside it they
// would be different functions. It also makes pc_secret_service_parent_class, through which the
// overrides reach libsecret's own code.
G_DEFINE_TYPE(PcSecretService, pc_secret_service, SECRET_TYPE_SERVICE)

namespace {

// Stands in for the caller's callback: it restarts the clock first, then passes the result on with
// the caller's own data.
void pc_prompt_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<pellacrest::platform::PromptCall> call(static_cast<pellacrest::platform::PromptCall*>(data));
  if (call->deadline != nullptr) call->deadline->prompt_ended();
  if (call->callback != nullptr) call->callback(source, result, call->user_data);
}

void pc_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                     GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  auto* deadline = pellacrest::platform::deadline_of(self);
  if (deadline != nullptr) deadline->prompt_started();
  SECRET_SERVICE_CLASS(pc_secret_service_parent_class)
      ->prompt_async(self, prompt, return_type, cancellable, pc_prompt_done,
                     new pellacrest::platform::PromptCall{callback, user_data, deadline});
}

GVariant* pc_prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                         const GVariantType* return_type, GError** error) {
  auto* deadline = pellacrest::platform::deadline_of(self);
  if (deadline != nullptr) deadline->prompt_started();
  GVariant* result = SECRET_SERVICE_CLASS(pc_secret_service_parent_class)
                         ->prompt_sync(self, prompt, cancellable, return_type, error);
  if (deadline != nullptr) deadline->prompt_ended();
  return result;
}

// The connection the service being made on this thread runs on (null: libsecret's choice).
thread_local GDBusConnection* t_service_bus = nullptr;

// libsecret's own constructor puts every service on the shared session bus, whose connection
// cannot be cut for one call; ours goes on the call's own connection, still under construction.
GObject* pc_secret_service_constructor(GType type, guint count, GObjectConstructParam* params) {
  GObject* object = G_OBJECT_CLASS(pc_secret_service_parent_class)->constructor(type, count, params);
  if (t_service_bus != nullptr) {
    // These two properties can be set only while the object is being constructed, so this cannot
    // move to open_service after the service has been made.
    g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, "g-connection", t_service_bus, nullptr);
  }
  return object;
}

}  // namespace

static void pc_secret_service_class_init(PcSecretServiceClass* klass) {
  G_OBJECT_CLASS(klass)->constructor = pc_secret_service_constructor;
  SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_async = pc_prompt_async;
  service->prompt_sync = pc_prompt_sync;
}

static void pc_secret_service_init(PcSecretService*) {}

namespace pellacrest::platform {
namespace {

// The deadline is asked first, because a cancelled or cut call can surface as many different
// errors, and its state says why. A cancel that neither quitting nor the time-out explains is
// reported as dismissed. The results here are all of kind unreachable, so an error from the bus is
// not taken for a verdict on the entry.
KeyStoreFailure from_gerror(const GError* error, const Deadline& deadline) {
  const std::string message = error != nullptr && error->message != nullptr ? error->message : "";
  if (deadline.quitting()) return keystore_not_accessible("the program is quitting");
  if (deadline.expired()) return keystore_not_accessible("the key store did not answer in time");
  if (error == nullptr) return keystore_platform_failure("unknown error");
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
    return keystore_not_accessible(message.empty() ? "the request was dismissed" : message);
  }
  if (error->domain == SECRET_ERROR &&
      (error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT)) {
    return keystore_not_accessible(message);
  }
  return keystore_platform_failure(message);
}

// A NUL inside the value would end the copy early in g_strndup: "a\0b" would become "a" and name
// another entry. A value of 1024 bytes passes, one of 1025 does not.
std::expected<void, KeyStoreFailure> check_attribute(std::string_view name,
                                                     std::string_view value) {
  if (value.size() > max_attribute_bytes) return std::unexpected(keystore_attribute_too_long(name));
  if (value.find('\0') != std::string_view::npos ||
      !g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    return std::unexpected(keystore_attribute_invalid(name));
  }
  return {};
}

std::expected<AttributesPtr, KeyStoreFailure> attributes_for(std::string_view service,
                                                             std::string_view account) {
  if (auto ok = check_attribute("service", service); !ok) return std::unexpected(ok.error());
  if (auto ok = check_attribute("account", account); !ok) return std::unexpected(ok.error());
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(table, g_strdup("account"), g_strndup(account.data(), account.size()));
  return AttributesPtr(table);
}

// A session bus connection of the call's own (the shared one could not be cut for one call).
GDBusConnection* open_bus(Deadline& deadline, GError** error) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), error);
  if (address == nullptr) return nullptr;
  GIOStream* stream = g_dbus_address_get_stream_sync(address, nullptr, deadline.cancellable(), error);
  g_free(address);
  if (stream == nullptr) return nullptr;
  // The socket is handed over before the greeting below, so that a cut during it has something to
  // shut. A stream that is not a socket leaves the deadline with cancellation alone.
  if (G_IS_SOCKET_CONNECTION(stream)) {
    deadline.hold_bus_socket(g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream))));
  }
  GDBusConnection* bus = g_dbus_connection_new_sync(
      stream, nullptr,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, deadline.cancellable(), error);
  g_object_unref(stream);
  return bus;
}

std::expected<ServicePtr, KeyStoreFailure> open_service(Deadline& deadline) {
  GError* raw = nullptr;
  GDBusConnection* bus = open_bus(deadline, &raw);
  if (bus == nullptr) {
    ErrorPtr error(raw);
    return std::unexpected(from_gerror(error.get(), deadline));
  }
  // From here on the deadline owns bus, so the error return below does not release it.
  deadline.hold_bus(bus);
  // pc_secret_service_constructor reads this on the same thread during the open. It is cleared
  // right after, so that a service made later does not land on this connection.
  t_service_bus = bus;
  // A private instance, not the shared one, so every call sees the current state of the bus.
  SecretService* service = secret_service_open_sync(pc_secret_service_get_type(), nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION,
                                                    deadline.cancellable(), &raw);
  t_service_bus = nullptr;
  ErrorPtr error(raw);
  if (service == nullptr) return std::unexpected(from_gerror(error.get(), deadline));
  g_object_set_data(G_OBJECT(service), kDeadlineKey, &deadline);
  return ServicePtr(service);
}

// Every item matching the attributes, unlocked where the service allows (which may prompt).
std::expected<std::unique_ptr<ItemList>, KeyStoreFailure> find_items(SecretService* service,
                                                                     GHashTable* attributes,
                                                                     bool load_secrets,
                                                                     const Deadline& deadline) {
  GError* raw = nullptr;
  // SECRET_SEARCH_ALL makes duplicates visible: without it the search stops at one item, and the
  // callers could not detect an ambiguous entry.
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GList* found = secret_service_search_sync(service, entry_schema(), attributes,
                                            static_cast<SecretSearchFlags>(flags),
                                            deadline.cancellable(), &raw);
  ErrorPtr error(raw);
  if (error) {
    g_list_free_full(found, g_object_unref);
    return std::unexpected(from_gerror(error.get(), deadline));
  }
  auto items = std::make_unique<ItemList>(found);
  for (GList* it = items->get(); it != nullptr; it = it->next) {
    // The item can still be locked after the unlock request, for example when the prompt was
    // dismissed. This test comes before the callers count the items, so one locked item among two
    // gives unreachable and not ambiguous.
    if (secret_item_get_locked(SECRET_ITEM(it->data))) {
      return std::unexpected(keystore_not_accessible("the key store entry is locked"));
    }
  }
  return items;
}

// With no matching item, a locked default collection still means "cannot tell", not "none".
std::expected<void, KeyStoreFailure> require_unlocked_default(SecretService* service,
                                                              const Deadline& deadline) {
  GError* raw = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(from_gerror(error.get(), deadline));
  // With no default collection at all there is nothing locked, so "no entry" stands.
  if (collection == nullptr) return {};
  CollectionPtr owned(collection);
  if (secret_collection_get_locked(collection)) {
    return std::unexpected(keystore_not_accessible("the default collection is locked"));
  }
  return {};
}

}  // namespace

namespace {

// The ids are checked before a bus is opened. Two matches are ambiguous, none is believed only
// after require_unlocked_default, and a single one is copied out as SecretBytes. The locals are
// released in reverse order, items before service, and all of them before the Deadline, which
// belongs to Worker::run.
std::expected<std::optional<core::SecretBytes>, KeyStoreFailure> get_now(
    Deadline& deadline, const std::string& service_name, const std::string& account) {
  auto attributes = attributes_for(service_name, account);
  if (!attributes) return std::unexpected(attributes.error());
  auto service = open_service(deadline);
  if (!service) return std::unexpected(service.error());
  auto items = find_items(service->get(), attributes->get(), true, deadline);
  if (!items) return std::unexpected(items.error());
  if ((*items)->size() > 1) return std::unexpected(keystore_ambiguous());
  if ((*items)->size() == 0) {
    if (auto ok = require_unlocked_default(service->get(), deadline); !ok) {
      return std::unexpected(ok.error());
    }
    return std::optional<core::SecretBytes>();
  }

  SecretItem* item = SECRET_ITEM((*items)->get()->data);
  ValuePtr value(secret_item_get_secret(item));
  // When the item came back without its secret, it is asked for on its own, which also yields an
  // error to report if that fails.
  if (!value) {
    GError* raw = nullptr;
    const gboolean loaded = secret_item_load_secret_sync(item, deadline.cancellable(), &raw);
    ErrorPtr error(raw);
    if (!loaded) return std::unexpected(from_gerror(error.get(), deadline));
    value.reset(secret_item_get_secret(item));
  }
  if (!value) return std::unexpected(keystore_entry_unreadable());
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  if (bytes == nullptr) return std::unexpected(keystore_entry_unreadable());
  return std::optional<core::SecretBytes>(
      core::SecretBytes(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes), length)));
}

std::expected<void, KeyStoreFailure> set_now(Deadline& deadline, const std::string& service_name,
                                             const std::string& account, core::ByteView secret) {
  auto attributes = attributes_for(service_name, account);
  if (!attributes) return std::unexpected(attributes.error());
  auto service = open_service(deadline);
  if (!service) return std::unexpected(service.error());
  // Replacing is only safe when it is clear which entry is meant.
  auto items = find_items(service->get(), attributes->get(), false, deadline);
  if (!items) return std::unexpected(items.error());
  if ((*items)->size() > 1) return std::unexpected(keystore_ambiguous());

  // The length is passed because key bytes may hold zeros; a length of -1 would stop at the first
  // one.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                  static_cast<gssize>(secret.size()), "application/octet-stream"));
  const std::string label = fmt::format("{} ({})", account, service_name);
  GError* raw = nullptr;
  // libsecret updates an item that has the same attributes instead of adding a second one, which
  // is what makes this a replacement.
  const gboolean stored =
      secret_service_store_sync(service->get(), entry_schema(), attributes->get(),
                                SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                deadline.cancellable(), &raw);
  ErrorPtr error(raw);
  if (!stored) return std::unexpected(from_gerror(error.get(), deadline));
  return {};
}

std::expected<void, KeyStoreFailure> delete_now(Deadline& deadline, const std::string& service_name,
                                                const std::string& account) {
  auto attributes = attributes_for(service_name, account);
  if (!attributes) return std::unexpected(attributes.error());
  auto service = open_service(deadline);
  if (!service) return std::unexpected(service.error());
  auto items = find_items(service->get(), attributes->get(), false, deadline);
  if (!items) return std::unexpected(items.error());
  if ((*items)->size() > 1) return std::unexpected(keystore_ambiguous());
  if ((*items)->size() == 0) return {};
  GError* raw = nullptr;
  const gboolean deleted = secret_item_delete_sync(SECRET_ITEM((*items)->get()->data),
                                                   deadline.cancellable(), &raw);
  ErrorPtr error(raw);
  if (!deleted) return std::unexpected(from_gerror(error.get(), deadline));
  return {};
}

// The key-store thread: runs the calls one at a time, each under its own deadline. Started by
// the first call; the quit ends and joins it (key_store_thread_end), so no caller owns it.
class Worker {
 public:
  using Job = std::function<void(Deadline*)>;  // null deadline: refused, answer at once

  static Worker& get() {
    // Made with new and not deleted, so no destructor runs at exit while the thread may still be
    // in a call; destroying a joinable std::thread ends the program through std::terminate.
    static Worker* worker = new Worker();
    return *worker;
  }

  // False when the program is quitting; the job is then not run.
  bool submit(std::chrono::milliseconds timeout, Job job) {
    std::lock_guard lock(mutex_);
    if (closed_ > 0 || ending_) return false;
    // Not joinable means that no thread was started yet or that end has taken it, so a call after
    // a completed end starts a new one.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    queue_.emplace_back(timeout, std::move(job));
    cv_.notify_all();
    return true;
  }

  // A count, so closes may nest: after two closes and one reopen, submit still refuses. Raising it
  // and refusing the queue happen under one lock, so no job slips in between.
  void close() {
    std::lock_guard lock(mutex_);
    ++closed_;
    refuse_locked();
  }

  void reopen() {
    std::lock_guard lock(mutex_);
    if (closed_ > 0) --closed_;
  }

  // True when no thread is left, false when it did not end within limit. After false, ending_
  // stays set and submit goes on refusing; a later call waits for the same thread again.
  bool end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) return true;
    ending_ = true;
    refuse_locked();
    cv_.notify_all();
    // The running call was cancelled; one that ignores its cancellable keeps the thread.
    if (!cv_.wait_for(lock, limit, [this] { return ended_; })) return false;
    // The handle is moved out and the flags are reset under the lock, which leaves the Worker
    // ready to start afresh. The join can wait until the lock is released.
    std::thread ended = std::move(thread_);
    ending_ = ended_ = false;
    lock.unlock();
    ended.join();
    return true;
  }

 private:
  // The waiting calls answer at once and the running one is cancelled.
  void refuse_locked() {
    // This runs with mutex_ held, so a job given null must answer and return without calling back
    // into the Worker.
    for (auto& [timeout, job] : queue_) job(nullptr);
    queue_.clear();
    if (active_ != nullptr) active_->quit();
  }

  void run() {
    pthread_setname_np(pthread_self(), kKeyStoreThreadName);
    for (;;) {
      std::pair<std::chrono::milliseconds, Job> next;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty() || ending_; });
        if (queue_.empty()) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      Deadline deadline(next.first);
      {
        std::lock_guard lock(mutex_);
        active_ = &deadline;
        // A close or end that came after the job left the queue but before active_ was set found
        // neither, so its quit is made good here. The job still runs, under a deadline that is
        // being cancelled.
        if (closed_ > 0 || ending_) deadline.quit();
      }
      next.second(&deadline);
      // Locals go in reverse order, so this lock is released before deadline is destroyed. active_
      // is thus null before the Deadline dies, and its destructor's wait for the watcher does not
      // hold up submit or close.
      std::lock_guard lock(mutex_);
      active_ = nullptr;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_.
  std::deque<std::pair<std::chrono::milliseconds, Job>> queue_;
  Deadline* active_ = nullptr;
  int closed_ = 0;
  bool ending_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// Until when a call made on this thread waits for its answer; max, the start value, means as long
// as it takes. KeyStoreWaitLimit sets it.
thread_local std::chrono::steady_clock::time_point t_wait_until = std::chrono::steady_clock::time_point::max();

KeyStoreFailure quitting() { return keystore_not_accessible("the program is quitting"); }

// Runs `body` on the key-store thread and waits for its answer (at most the thread's wait limit).
template <class T>
std::expected<T, KeyStoreFailure> on_worker(std::chrono::milliseconds timeout,
                                            std::function<std::expected<T, KeyStoreFailure>(Deadline&)> body) {
  using Answer = std::expected<T, KeyStoreFailure>;
  // Shared, because std::function needs a copyable job and because the caller may stop waiting
  // first; the job then still has a promise to set.
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  const bool queued = Worker::get().submit(timeout, [promise, body = std::move(body)](Deadline* deadline) {
    if (deadline == nullptr) {
      promise->set_value(std::unexpected(quitting()));
      return;
    }
    // An exception that left the job would escape the key-store thread's function and end the
    // program.
    try {
      promise->set_value(body(*deadline));
    } catch (...) {
      promise->set_value(std::unexpected(keystore_platform_failure("internal error")));
    }
  });
  if (!queued) return std::unexpected(quitting());
  if (t_wait_until != std::chrono::steady_clock::time_point::max() &&
      answer.wait_until(t_wait_until) != std::future_status::ready) {
    // This gives up the wait, not the call: the job stays queued or running, so a set or delete
    // reported as unanswered may still take effect.
    return std::unexpected(keystore_not_accessible("the key store has not answered yet"));
  }
  return answer.get();
}

}  // namespace

// The whole text must be a positive number of milliseconds. "5000" gives 5 s; "5s", " 5000",
// "+5000", "0", "-1" and a number too large for long long give the 30 s fallback.
std::chrono::milliseconds keystore_reply_deadline() {
  constexpr std::chrono::milliseconds fallback{30000};
  const char* text = std::getenv(kKeyStoreTimeoutVariable.data());
  if (text == nullptr || *text == '\0') return fallback;
  long long ms = 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [ptr, ec] = std::from_chars(text, end, ms);
  if (ec != std::errc() || ptr != end || ms <= 0) return fallback;
  return std::chrono::milliseconds(ms);
}

SecretServiceKeyStore::SecretServiceKeyStore(std::chrono::milliseconds reply_deadline)
    : reply_deadline_(reply_deadline) {}

std::expected<std::optional<core::SecretBytes>, KeyStoreFailure> SecretServiceKeyStore::get(
    std::string_view service, std::string_view account) {
  // The ids are copied into the job, since the caller may stop waiting and its views may be gone
  // when the job runs.
  return on_worker<std::optional<core::SecretBytes>>(
      reply_deadline_, [service = std::string(service), account = std::string(account)](Deadline& d) {
        return get_now(d, service, account);
      });
}

std::expected<void, KeyStoreFailure> SecretServiceKeyStore::set(std::string_view service,
                                                                std::string_view account,
                                                                core::ByteView secret) {
  // Copied: a caller that stops waiting takes its arguments with it.
  auto bytes = std::make_shared<core::SecretBytes>(secret);
  return on_worker<void>(reply_deadline_,
                         [service = std::string(service), account = std::string(account), bytes](Deadline& d) {
                           return set_now(d, service, account, bytes->view());
                         });
}

std::expected<void, KeyStoreFailure> SecretServiceKeyStore::delete_entry(std::string_view service,
                                                                         std::string_view account) {
  return on_worker<void>(reply_deadline_,
                         [service = std::string(service), account = std::string(account)](Deadline& d) {
                           return delete_now(d, service, account);
                         });
}

// Limits nest: the old value is kept here and the destructor puts it back, so these objects must
// end on the thread that made them and in reverse order. The new value replaces the old one even
// when it is later.
KeyStoreWaitLimit::KeyStoreWaitLimit(std::chrono::steady_clock::time_point until) : previous_(t_wait_until) {
  t_wait_until = until;
}

KeyStoreWaitLimit::~KeyStoreWaitLimit() { t_wait_until = previous_; }

namespace {

// Sets a fresh wait limit for each call on the store inside. It bounds the caller's wait, time in
// the queue included, while the reply deadline of inner_ still governs the call itself.
class WaitBoundKeyStore final : public KeyStore {
 public:
  explicit WaitBoundKeyStore(std::chrono::milliseconds wait) : wait_(wait) {}

  std::expected<std::optional<core::SecretBytes>, KeyStoreFailure> get(std::string_view service,
                                                                       std::string_view account) override {
    KeyStoreWaitLimit limit(until());
    return inner_.get(service, account);
  }
  std::expected<void, KeyStoreFailure> set(std::string_view service, std::string_view account,
                                           core::ByteView secret) override {
    KeyStoreWaitLimit limit(until());
    return inner_.set(service, account, secret);
  }
  std::expected<void, KeyStoreFailure> delete_entry(std::string_view service, std::string_view account) override {
    KeyStoreWaitLimit limit(until());
    return inner_.delete_entry(service, account);
  }

 private:
  // A tighter limit the thread already has stays.
  std::chrono::steady_clock::time_point until() const {
    // With wait_ at 2 s, a thread limit 5 s away gives 2 s, and one that is 1 s away stays at 1 s.
    return std::min(t_wait_until, std::chrono::steady_clock::now() + wait_);
  }

  const std::chrono::milliseconds wait_;
  SecretServiceKeyStore inner_;
};

}  // namespace

std::unique_ptr<KeyStore> secret_service_with_wait_bound(std::chrono::milliseconds wait) {
  return std::make_unique<WaitBoundKeyStore>(wait);
}

// From here until the destructor, new calls are refused, queued ones are answered as quitting and
// the running one is cancelled.
KeyStoreClosed::KeyStoreClosed() { Worker::get().close(); }

KeyStoreClosed::~KeyStoreClosed() { Worker::get().reopen(); }

bool key_store_thread_end(std::chrono::milliseconds limit) { return Worker::get().end(limit); }

}  // namespace pellacrest::platform
