/*
 * Stores each credential record as one item of the default collection and finds it again by its
 * "target" attribute alone. Reads and removals go through find(), which takes the unlocked
 * collection from default_collection(), runs search() in it and accepts exactly one match. write()
 * makes those two calls itself, because there no match means a new item. Only the service
 * connection is kept between calls; the collection and its items are fetched anew each time. GLib
 * errors that reach a caller are first turned into the store's own kinds by from_gerror().
 */
#include "platform/credentials/libsecret_vault.h"

#include <libsecret/secret.h>

#include <string>

namespace sarvo::platform::credentials {
namespace {

// Static, so the pointer stays valid for every call into libsecret. The entry with the null name
// ends the attribute list. With SECRET_SCHEMA_NONE a search matches the schema name too, so
// renaming it would put items already stored out of reach. An integer attribute still travels as
// text, which is why write() passes "2" and not a number.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "app.korvane.desktop.GenericCredential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"comment", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target_alias", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"persist", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes over `error` and frees it, so the caller must not use it afterwards; the message is copied
// first. The domain is checked before the code because codes are unique only within a domain.
// `fallback` stands for a null error and for anything not listed here.
CredentialError from_gerror(GError* error, CredentialErrorKind fallback) {
  CredentialErrorKind kind = fallback;
  std::string detail = error ? error->message : "unknown failure";
  if (error) {
    if (error->domain == SECRET_ERROR) {
      if (error->code == SECRET_ERROR_IS_LOCKED) kind = CredentialErrorKind::NoStorageAccess;
      else if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) kind = CredentialErrorKind::NoEntry;
      else if (error->code == SECRET_ERROR_PROTOCOL) kind = CredentialErrorKind::BadStoreFormat;
    } else if (error->domain == G_DBUS_ERROR) {
      if (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)
        kind = CredentialErrorKind::NoDefaultStore;
      else if (error->code == G_DBUS_ERROR_ACCESS_DENIED || error->code == G_DBUS_ERROR_AUTH_FAILED)
        kind = CredentialErrorKind::NoStorageAccess;
    }
    g_error_free(error);
  }
  return CredentialError{kind, std::move(detail)};
}

// Owns one GObject reference. The constructor adopts a reference that the caller already holds and
// adds none, so a borrowed pointer needs g_object_ref first, as in find(). A move empties its
// source, so the reference is dropped once.
template <class T>
struct GObjectPtr {
  T* ptr = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* p) : ptr(p) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  GObjectPtr(GObjectPtr&& other) noexcept : ptr(other.ptr) { other.ptr = nullptr; }
  GObjectPtr& operator=(GObjectPtr&&) = delete;
  ~GObjectPtr() {
    if (ptr) g_object_unref(ptr);
  }
  T* get() const { return ptr; }
  explicit operator bool() const { return ptr != nullptr; }
};

// Owns the list nodes and one reference to each item. A copy would release both twice, so search()
// hands it out behind a unique_ptr. A null list is an empty one and frees nothing.
struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// Owns duplicates of its keys and values, released with the table, so callers may pass
// temporaries.
struct Attributes {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~Attributes() { g_hash_table_unref(table); }
  void set(const char* name, const std::string& value) {
    g_hash_table_insert(table, g_strdup(name), g_strdup(value.c_str()));
  }
};

// Gives an empty string for an attribute that the item lacks. The value found points into the
// table, so it is copied before the table's reference is dropped.
std::string attribute(SecretItem* item, const char* name) {
  GHashTable* attrs = secret_item_get_attributes(item);
  std::string value;
  if (attrs) {
    if (auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, name))) value = v;
    g_hash_table_unref(attrs);
  }
  return value;
}

class LibsecretVault : public CredentialVault {
 public:
  // Takes over the caller's reference to `service`; the destructor releases it.
  explicit LibsecretVault(SecretService* service) : service_(service) {}

  std::expected<GenericCredential, CredentialError> read(std::string_view target_name) override {
    auto item = find(target_name);
    if (!item) return std::unexpected(item.error());
    SecretItem* it = item->get();
    SecretValue* value = secret_item_get_secret(it);
    if (!value)
      return std::unexpected(
          CredentialError{CredentialErrorKind::NoStorageAccess, "the secret could not be read"});
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    GenericCredential record;
    record.target_name = std::string(target_name);
    record.service = attribute(it, "service");
    record.user_name = attribute(it, "username");
    record.comment = attribute(it, "comment");
    record.target_alias = attribute(it, "target_alias");
    std::string persist = attribute(it, "persist");
    // A missing or unknown value becomes LocalMachine, the default of GenericCredential.
    record.persist = persist == "1"   ? Persist::Session
                     : persist == "3" ? Persist::Enterprise
                                      : Persist::LocalMachine;
    // `bytes` belongs to `value`, so the copy must come before the unref. The length marks the
    // end, not a terminator, since UTF-16 text contains zero bytes: "a" is 61 00.
    record.blob.assign(reinterpret_cast<const uint8_t*>(bytes),
                       reinterpret_cast<const uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return record;
  }

  std::expected<void, CredentialError> write(const GenericCredential& record) override {
    auto collection = default_collection();
    if (!collection) return std::unexpected(collection.error());
    Attributes attrs;
    attrs.set("target", record.target_name);
    attrs.set("service", record.service);
    attrs.set("username", record.user_name);
    attrs.set("comment", record.comment);
    attrs.set("target_alias", record.target_alias);
    attrs.set("persist", std::to_string(static_cast<uint32_t>(record.persist)));
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(record.blob.data()),
                                          static_cast<gssize>(record.blob.size()),
                                          "application/octet-stream");
    GError* error = nullptr;
    // Looked up by target alone. SECRET_ITEM_CREATE_REPLACE would compare all the attributes, so a
    // record with a changed comment would be added beside the old one, and find() would then
    // report Ambiguous.
    auto existing = search(collection->get(), record.target_name);
    if (!existing) {
      secret_value_unref(value);
      return std::unexpected(existing.error());
    }
    bool ok = false;
    if ((*existing)->list && (*existing)->list->next) {
      secret_value_unref(value);
      return std::unexpected(
          CredentialError{CredentialErrorKind::Ambiguous, "more than one credential matches"});
    }
    if ((*existing)->list) {
      auto* item = static_cast<SecretItem*>((*existing)->list->data);
      // The && skips the second call when the first fails, as `error` must still be null when it
      // is passed on.
      ok = secret_item_set_secret_sync(item, value, nullptr, &error) &&
           secret_item_set_attributes_sync(item, credential_schema(), attrs.table, nullptr, &error);
    } else {
      SecretItem* created = secret_item_create_sync(
          collection->get(), credential_schema(), attrs.table, record.target_name.c_str(), value,
          SECRET_ITEM_CREATE_NONE, nullptr, &error);
      ok = created != nullptr;
      if (created) g_object_unref(created);
    }
    secret_value_unref(value);
    if (!ok) return std::unexpected(from_gerror(error, CredentialErrorKind::PlatformFailure));
    return {};
  }

  // Fails as read() does, before anything is deleted: NoEntry for no match, Ambiguous for several,
  // NoStorageAccess for a locked item.
  std::expected<void, CredentialError> remove(std::string_view target_name) override {
    auto item = find(target_name);
    if (!item) return std::unexpected(item.error());
    GError* error = nullptr;
    if (!secret_item_delete_sync(item->get(), nullptr, &error))
      return std::unexpected(from_gerror(error, CredentialErrorKind::PlatformFailure));
    return {};
  }

  ~LibsecretVault() override { g_object_unref(service_); }

 private:
  // The default collection, unlocked (through the service's prompt when it was locked).
  std::expected<GObjectPtr<SecretCollection>, CredentialError> default_collection() {
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    // Null without an error means that the alias points to no collection. It gets a kind of its
    // own, which find() turns into NoEntry while write() reports it as it is.
    if (!collection) {
      if (error) return std::unexpected(from_gerror(error, CredentialErrorKind::PlatformFailure));
      return std::unexpected(
          CredentialError{CredentialErrorKind::NoDefaultStore, "no default collection"});
    }
    GObjectPtr<SecretCollection> owned(collection);
    if (secret_collection_get_locked(collection)) {
      // A one-node list on the stack, only lent to the call and so not freed; `unlocked` is
      // allocated by the call and is.
      GList objects{collection, nullptr, nullptr};
      GList* unlocked = nullptr;
      gint count = secret_service_unlock_sync(service_, &objects, nullptr, &unlocked, &error);
      g_list_free_full(unlocked, g_object_unref);
      // A dismissed prompt need not set an error, so the count and the lock state decide the
      // outcome.
      if (error) g_error_free(error);
      if (count < 1 || secret_collection_get_locked(collection))
        return std::unexpected(
            CredentialError{CredentialErrorKind::NoStorageAccess, "the keyring is locked"});
    }
    return owned;
  }

  // SECRET_SEARCH_ALL brings back every match; without it duplicates would go unnoticed.
  // SECRET_SEARCH_LOAD_SECRETS fetches the secrets in the same step, so read() can take them from
  // the item. No match is a null list, not an error.
  std::expected<std::unique_ptr<ItemList>, CredentialError> search(SecretCollection* collection,
                                                                    std::string_view target_name) {
    Attributes attrs;
    attrs.set("target", std::string(target_name));
    GError* error = nullptr;
    auto items = std::make_unique<ItemList>();
    items->list = secret_collection_search_sync(
        collection, credential_schema(), attrs.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    if (error) return std::unexpected(from_gerror(error, CredentialErrorKind::PlatformFailure));
    return items;
  }

  // The one item of `target_name`, unlocked, with its secret loaded.
  std::expected<GObjectPtr<SecretItem>, CredentialError> find(std::string_view target_name) {
    auto collection = default_collection();
    if (!collection) {
      // For a lookup, having no collection is the same as having no such record.
      if (collection.error().kind == CredentialErrorKind::NoDefaultStore)
        return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, "no collection"});
      return std::unexpected(collection.error());
    }
    auto items = search(collection->get(), target_name);
    if (!items) return std::unexpected(items.error());
    GList* list = (*items)->list;
    if (!list) return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, "not found"});
    if (list->next)
      return std::unexpected(
          CredentialError{CredentialErrorKind::Ambiguous, "more than one credential matches"});
    auto* item = static_cast<SecretItem*>(list->data);
    if (secret_item_get_locked(item))
      return std::unexpected(
          CredentialError{CredentialErrorKind::NoStorageAccess, "the credential is locked"});
    // `items` drops its references on return, so the item handed out needs one of its own.
    return std::expected<GObjectPtr<SecretItem>, CredentialError>(
        std::in_place, SECRET_ITEM(g_object_ref(item)));
  }

  SecretService* service_;
};

}  // namespace

// The session for passing secrets is opened here, ahead of the first read or write. Errors that
// from_gerror() does not recognise count as NoDefaultStore.
std::expected<std::shared_ptr<CredentialVault>, CredentialError> open_libsecret_vault() {
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr,
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &error);
  if (!service) return std::unexpected(from_gerror(error, CredentialErrorKind::NoDefaultStore));
  return std::make_shared<LibsecretVault>(service);
}

// Nothing connects until the returned opener runs, and each successful run gives a store with its
// own vault.
StoreOpener libsecret_store_opener() {
  return []() -> std::expected<std::unique_ptr<CredentialStore>, CredentialError> {
    auto vault = open_libsecret_vault();
    if (!vault) return std::unexpected(vault.error());
    return std::make_unique<VaultCredentialStore>(std::move(*vault));
  };
}

StoreOpener system_store_opener() { return libsecret_store_opener(); }

}  // namespace sarvo::platform::credentials
