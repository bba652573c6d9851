/*
 * Stores, finds and deletes one named secret through libsecret's blocking calls. Every operation
 * first goes through open_unlocked, which yields the service and its default collection or an
 * error text, and then builds the same attribute table from the name, so that all three address
 * the same item. GLib results are handed to owning pointers right after each call, while the raw
 * error pointer stays readable for the message. No state is kept here between calls apart from the
 * constant schema.
 */
#include "secrets/secret_service.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace hostdesk::secrets {

namespace {

// The schema names the two attributes that the table from attributes() fills in; the null entry
// ends the list. It is static because libsecret receives a pointer to it.
const SecretSchema* schema() {
  // DONT_MATCH_NAME: items are found by their attributes alone.
  static const SecretSchema s = {"org.corvanith.Hostdesk.Secret",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// These deleters let unique_ptr release GLib objects. unique_ptr skips them for null, so wrapping
// the result of a failed call is fine.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;

// Accepts a null error, because some calls can return nothing without setting one; the fallback
// then says what failed.
std::string error_text(GError* e, std::string_view fallback) {
  return e != nullptr && e->message != nullptr ? std::string(e->message) : std::string(fallback);
}

// The table frees its keys and values with g_free, so both must be heap copies; inserting a
// literal directly would make it free static memory.
AttributesPtr attributes(const std::string& name) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("service"), g_strdup(std::string(kServiceAttribute).c_str()));
  g_hash_table_insert(t, g_strdup("username"), g_strdup(name.c_str()));
  return AttributesPtr(t);
}

// The service plus its unlocked default collection, or why not.
struct Open {
  // Members are destroyed in reverse order, so the collection is released before the service it
  // was obtained from.
  ServicePtr service;
  CollectionPtr collection;
};

Result<Open> open_unlocked() {
  GError* raw = nullptr;
  // SECRET_SERVICE_NONE: no session opened, no collections loaded yet.
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  ErrorPtr err(raw);
  if (!service) return fail(error_text(raw, "the secret service is not available"));
  // GLib expects the error location to be null on entry. The first error still belongs to `err`,
  // so clearing `raw` loses nothing.
  raw = nullptr;
  CollectionPtr collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &raw));
  ErrorPtr err2(raw);
  if (!collection) return fail(error_text(raw, "the secret store has no default collection"));
  // Must come before any store, search or clear: it turns a locked collection into an ordinary
  // error that callers can answer with the fallback file.
  if (secret_collection_get_locked(collection.get())) return fail("the default collection is locked");
  return Open{std::move(service), std::move(collection)};
}

}  // namespace

Result<void> service_store(std::string_view name_view, std::string_view value) {
  auto open = open_unlocked();
  if (!open) return fail(std::move(open.error()));
  const std::string name(name_view);
  auto attrs = attributes(name);
  // The length is passed explicitly, so the value needs no terminating null and may contain null
  // bytes.
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  const std::string label = fmt::format("{}: {}", kServiceAttribute, name);
  GError* raw = nullptr;
  // Storing under attributes that already exist in this collection updates that item instead of
  // adding a second one. The object path pins the write to the very collection that was checked as
  // unlocked.
  const gboolean ok =
      secret_service_store_sync(open->service.get(), schema(), attrs.get(),
                                g_dbus_proxy_get_object_path(G_DBUS_PROXY(open->collection.get())),
                                label.c_str(), secret, nullptr, &raw);
  // Released before the result is examined, so both the success and the failure path drop it.
  secret_value_unref(secret);
  ErrorPtr err(raw);
  if (!ok) return fail(error_text(raw, "storing the secret failed"));
  return {};
}

Result<Lookup> service_lookup(std::string_view name_view) {
  auto open = open_unlocked();
  if (!open) return fail(std::move(open.error()));
  const std::string name(name_view);
  auto attrs = attributes(name);
  GError* raw = nullptr;
  // Without SECRET_SEARCH_UNLOCK: an item in some other, locked collection
  // is passed over instead of prompting for it.
  GList* items = secret_service_search_sync(
      open->service.get(), schema(), attrs.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &raw);
  ErrorPtr err(raw);
  if (raw != nullptr) return fail(error_text(raw, "searching the secret store failed"));
  // Finding no item is a success with an empty value; an error means that the search itself
  // failed. load() logs only the latter.
  Lookup found;
  // The search may return several items; the first one that is unlocked and has its secret loaded
  // wins.
  for (GList* l = items; l != nullptr && !found.value; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) continue;
    SecretValue* v = secret_item_get_secret(item);
    if (v == nullptr) continue;
    gsize len = 0;
    const gchar* bytes = secret_value_get(v, &len);
    // Copied by length while `v` is still held, since `bytes` points into it.
    found.value = std::string(bytes, len);
    secret_value_unref(v);
  }
  // Frees the list and the reference held on each item, including those the loop did not reach.
  g_list_free_full(items, g_object_unref);
  return found;
}

Result<void> service_clear(std::string_view name_view) {
  auto open = open_unlocked();
  if (!open) return fail(std::move(open.error()));
  auto attrs = attributes(std::string(name_view));
  GError* raw = nullptr;
  // Removes only unlocked items, so it cannot prompt either.
  const gboolean ok = secret_service_clear_sync(open->service.get(), schema(), attrs.get(), nullptr, &raw);
  ErrorPtr err(raw);
  // A false result without an error means that nothing matched, which counts as deleted.
  if (!ok && raw != nullptr) return fail(error_text(raw, "deleting the secret failed"));
  return {};
}

}  // namespace hostdesk::secrets
