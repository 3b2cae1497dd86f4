#include "tunnels/storage_secret.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/settings.hpp"

namespace wl::tunnels {
namespace {

constexpr const char* kLabel = "Wayloft saved tunnels";

// Matched by "service" and "account" alone: without SECRET_SCHEMA_DONT_MATCH_NAME libsecret would
// also match its own xdg:schema attribute, and secret-tool (or an item stored by it) would not
// see the same item.
const SecretSchema kSchema = {
    "app.wayloft.desktop.SavedTunnels",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The number reported when the store gave no error of its own: it answered, but not with a
// usable item (SECRET_ERROR_PROTOCOL is what libsecret itself uses for such answers).
constexpr int kNoErrorCode = SECRET_ERROR_PROTOCOL;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

Error storeFailure(GError* raw) {
  ErrorPtr error(raw);
  return fail(storeErrorMessage(error ? error->code : kNoErrorCode));
}

HashPtr attributesFor(const std::string& service, const std::string& account) {
  return HashPtr(secret_attributes_build(&kSchema, "service", service.c_str(), "account", account.c_str(), nullptr));
}

// The process-wide connection to the store, opened on first use (and again after a failure).
Result<ServicePtr> connect() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return storeFailure(error);
  return ServicePtr(service);
}

// This storage's items in the store, as found by a search with flags (unlocking what the store
// can), with the connection and the attributes for what follows.
struct Found {
  ServicePtr service;
  HashPtr attributes;
  ItemListPtr items;
};

Result<Found> findItems(const std::string& serviceName, const std::string& account, SecretSearchFlags flags) {
  auto service = connect();
  if (!service) return service.takeError();
  Found found{std::move(*service), attributesFor(serviceName, account), nullptr};
  GError* error = nullptr;
  found.items.reset(secret_service_search_sync(found.service.get(), &kSchema, found.attributes.get(),
                                               static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK), nullptr,
                                               &error));
  if (error != nullptr) return storeFailure(error);
  return found;
}

}  // namespace

std::string defaultStorageService() { return settings().appID + ".profiles"; }

std::string defaultStorageAccount() {
  if (const char* v = std::getenv("WAYLOFT_STORAGE_ACCOUNT"); v != nullptr) return v;
  return "local-configurations";
}

SecretServiceStorage::SecretServiceStorage(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

SecretServiceStorage::SecretServiceStorage() : SecretServiceStorage(defaultStorageService(), defaultStorageAccount()) {}

Result<std::optional<std::string>> SecretServiceStorage::Load() {
  std::lock_guard lock(mu_);
  // A plain lookup (secret_password_lookup) answers "nothing" when the collection is locked and
  // the unlock prompt is dismissed or cannot be shown, which would pass for an empty store.
  // Searching returns the locked item as well, so that case becomes an error here.
  auto found = findItems(service_, account_, SECRET_SEARCH_LOAD_SECRETS);
  if (!found) return found.takeError();
  const ItemListPtr& items = found->items;
  if (!items) return std::optional<std::string>();

  auto* item = static_cast<SecretItem*>(items->data);
  if (secret_item_get_locked(item)) return fail(storeErrorMessage(SECRET_ERROR_IS_LOCKED));
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return fail(storeErrorMessage(kNoErrorCode));

  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  std::string bytes(data, length);
  // A document never holds a zero byte; anything after one is not part of it.
  if (auto zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
  return std::optional<std::string>(std::move(bytes));
}

Status SecretServiceStorage::Save(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Update the matching items in place and create one only when there is none, as a plain store
  // would not: the store's own replacement compares every attribute, including the schema name
  // that libsecret adds, so an item written by another tool would stay beside ours and Load
  // could read either. The document is UTF-8 text, so tools print it as it is.
  auto found = findItems(service_, account_, SECRET_SEARCH_ALL);
  if (!found) return found.takeError();
  const ItemListPtr& items = found->items;
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return fail(storeErrorMessage(SECRET_ERROR_IS_LOCKED));
  }

  ValuePtr value(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain"));
  GError* error = nullptr;
  if (!items) {
    gboolean stored = secret_service_store_sync(found->service.get(), &kSchema, found->attributes.get(),
                                                SECRET_COLLECTION_DEFAULT, kLabel, value.get(), nullptr, &error);
    if (!stored || error != nullptr) return storeFailure(error);
    return {};
  }
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    if (!secret_item_set_secret_sync(static_cast<SecretItem*>(l->data), value.get(), nullptr, &error) || error != nullptr)
      return storeFailure(error);
  }
  return {};
}

}  // namespace wl::tunnels
