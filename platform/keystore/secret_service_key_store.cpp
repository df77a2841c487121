#include "platform/keystore/secret_service_key_store.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace pellacrest::platform {

namespace {

// Attribute values longer than this are refused before they reach the bus.
constexpr std::size_t max_attribute_bytes = 1024;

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

struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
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

// Cancels the operation when it runs longer than the time-out, so a prompt nobody answers (or a
// service that never replies) cannot block the caller for ever.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, timeout] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mutex_
  std::thread watcher_;
};

KeyStoreFailure from_gerror(const GError* error, const Deadline& deadline) {
  const std::string message = error != nullptr && error->message != nullptr ? error->message : "";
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

std::expected<ServicePtr, KeyStoreFailure> open_service(const Deadline& deadline) {
  GError* raw = nullptr;
  // A private instance, not the shared one, so every call sees the current state of the bus.
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION,
                                                    deadline.cancellable(), &raw);
  ErrorPtr error(raw);
  if (service == nullptr) return std::unexpected(from_gerror(error.get(), deadline));
  return ServicePtr(service);
}

// Every item matching the attributes, unlocked where the service allows (which may prompt).
std::expected<std::unique_ptr<ItemList>, KeyStoreFailure> find_items(SecretService* service,
                                                                     GHashTable* attributes,
                                                                     bool load_secrets,
                                                                     const Deadline& deadline) {
  GError* raw = nullptr;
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
  if (collection == nullptr) return {};
  CollectionPtr owned(collection);
  if (secret_collection_get_locked(collection)) {
    return std::unexpected(keystore_not_accessible("the default collection is locked"));
  }
  return {};
}

}  // namespace

SecretServiceKeyStore::SecretServiceKeyStore(std::chrono::milliseconds timeout)
    : timeout_(timeout) {}

std::expected<std::optional<core::SecretBytes>, KeyStoreFailure> SecretServiceKeyStore::get(
    std::string_view service_name, std::string_view account) {
  auto attributes = attributes_for(service_name, account);
  if (!attributes) return std::unexpected(attributes.error());
  Deadline deadline(timeout_);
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

std::expected<void, KeyStoreFailure> SecretServiceKeyStore::set(std::string_view service_name,
                                                                std::string_view account,
                                                                core::ByteView secret) {
  auto attributes = attributes_for(service_name, account);
  if (!attributes) return std::unexpected(attributes.error());
  Deadline deadline(timeout_);
  auto service = open_service(deadline);
  if (!service) return std::unexpected(service.error());
  // Replacing is only safe when it is clear which entry is meant.
  auto items = find_items(service->get(), attributes->get(), false, deadline);
  if (!items) return std::unexpected(items.error());
  if ((*items)->size() > 1) return std::unexpected(keystore_ambiguous());

  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                  static_cast<gssize>(secret.size()), "application/octet-stream"));
  const std::string label = fmt::format("{} ({})", account, service_name);
  GError* raw = nullptr;
  const gboolean stored =
      secret_service_store_sync(service->get(), entry_schema(), attributes->get(),
                                SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                deadline.cancellable(), &raw);
  ErrorPtr error(raw);
  if (!stored) return std::unexpected(from_gerror(error.get(), deadline));
  return {};
}

std::expected<void, KeyStoreFailure> SecretServiceKeyStore::delete_entry(
    std::string_view service_name, std::string_view account) {
  auto attributes = attributes_for(service_name, account);
  if (!attributes) return std::unexpected(attributes.error());
  Deadline deadline(timeout_);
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

}  // namespace pellacrest::platform
