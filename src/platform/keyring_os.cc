#include "platform/keyring_os.h"

// The calls by D-Bus object path (the default collection's alias, its lock state, unlocking
// it) belong to the part of libsecret that its headers mark as subject to change.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"

namespace platform {

namespace {

// The label of the keyring made on a desktop that has none.
constexpr const char* kDefaultKeyringLabel = "Default keyring";

// With SECRET_SCHEMA_NONE libsecret matches the schema name as well as the attributes, so renaming
// either would leave stored items unfound. The entry with a null name ends the attribute list.
const SecretSchema* itemSchema() {
  static const SecretSchema schema = {"org.dozerezad.odududa",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"scope", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
  return &schema;
}

// Runs one libsecret call with a cancellable that a timer cancels after `timeout`. Returns the
// call's error as an Error (nullopt when it succeeded); one cut off by the timer says so.
template <typename Call>
std::optional<base::Error> bounded(std::chrono::milliseconds timeout, Call call) {
  GCancellable* cancellable = g_cancellable_new();
  base::Context deadline = base::Context::Background().WithTimeout(timeout);
  GError* gerr = nullptr;
  {
    base::DoneRegistration reg =
        deadline.OnDone([cancellable] { g_cancellable_cancel(cancellable); });
    call(cancellable, &gerr);
  }
  bool timedOut = deadline.Done();
  deadline.Cancel();  // releases the timer
  g_object_unref(cancellable);
  if (!gerr) return std::nullopt;
  std::optional<base::Error> err;
  if (timedOut && g_error_matches(gerr, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    err = base::Errorf("Secret Service не ответил за {} мс", timeout.count());
  } else {
    err = base::Error(gerr->message);
  }
  g_error_free(gerr);
  return err;
}

base::Error promptUnanswered(std::chrono::milliseconds limit) {
  return base::Errorf("keyring ждёт пользователя: запрос пароля без ответа {} с",
                      std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// One prompting call, shared by the caller and the thread that runs it: a caller who stops
// waiting leaves the thread everything it still uses.
struct PromptRun {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  GError* error = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  PromptRun() = default;
  PromptRun(const PromptRun&) = delete;
  PromptRun& operator=(const PromptRun&) = delete;
  ~PromptRun() {
    if (error) g_error_free(error);
    g_object_unref(cancellable);
  }
};

// A call that shows the user a password prompt (unlocking or creating a keyring). libsecret
// answers a cancelled prompt only once the service reports it dismissed (or leaves the bus), so
// a service that stops answering would hold a synchronous call for good. The call runs on a
// thread of its own and owns what it uses; the caller waits `limit` for the person, then
// cancels (libsecret asks the service to dismiss the prompt) and waits at most `grace` more
// for the call to end. A prompt cut off by the limit says that it is waiting for the person.
std::optional<base::Error> prompted(std::chrono::milliseconds limit,
                                    std::chrono::milliseconds grace,
                                    std::function<void(GCancellable*, GError**)> call) {
  auto run = std::make_shared<PromptRun>();
  std::thread([run, call = std::move(call)] {
    GError* err = nullptr;
    call(run->cancellable, &err);
    std::lock_guard lock(run->mu);
    run->error = err;
    run->finished = true;
    run->cv.notify_all();
  }).detach();

  std::unique_lock lock(run->mu);
  if (run->cv.wait_for(lock, limit, [&] { return run->finished; })) {
    if (!run->error) return std::nullopt;
    return base::Error(run->error->message);
  }
  lock.unlock();
  g_cancellable_cancel(run->cancellable);
  lock.lock();
  if (run->cv.wait_for(lock, grace, [&] { return run->finished; }) && !run->error) {
    return std::nullopt;  // answered as the limit passed
  }
  return promptUnanswered(limit);
}

// The cause is wrapped as well as printed, so base::Is still recognises ErrSecretStoreLocked or
// ErrSecretNotFound under the "keyring set api-token: ..." text.
base::Error wrapOp(std::string_view op, std::string_view what, base::Error cause) {
  return base::Wrapf(cause, "keyring {} {}: {}", op, what, cause);
}

base::Error wrapOp(std::string_view op, SecretKind kind, base::Error cause) {
  return wrapOp(op, SecretKindName(kind), std::move(cause));
}

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, Unref>;

// The object paths of the items that a search found, unlocked and locked apart.
struct ItemPaths {
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  ItemPaths() = default;
  ItemPaths(const ItemPaths&) = delete;
  ItemPaths& operator=(const ItemPaths&) = delete;
  ~ItemPaths() {
    g_strfreev(unlocked);
    g_strfreev(locked);
  }
  bool empty() const { return (!unlocked || !*unlocked) && (!locked || !*locked); }
  bool anyLocked() const { return locked && *locked; }
};

// The service for a prompting call's own thread, which may outlive its caller.
std::shared_ptr<SecretService> sharedService(SecretService* service) {
  return std::shared_ptr<SecretService>(SECRET_SERVICE(g_object_ref(service)), Unref());
}

// What an unlock leaves: how many objects it unlocked, and their paths.
struct Unlocked {
  gint count = 0;
  gchar** paths = nullptr;
  Unlocked() = default;
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  ~Unlocked() { g_strfreev(paths); }
};

// The keyring that a creation made, if any.
struct CreatedCollection {
  SecretCollection* collection = nullptr;
  CreatedCollection() = default;
  CreatedCollection(const CreatedCollection&) = delete;
  CreatedCollection& operator=(const CreatedCollection&) = delete;
  ~CreatedCollection() {
    if (collection) g_object_unref(collection);
  }
};

// libsecret shares one service proxy within the process, and ServicePtr gives back only the
// caller's reference to it. The session is opened here too, so its setup counts against the same
// limit.
base::Result<ServicePtr> openService(std::chrono::milliseconds timeout) {
  SecretService* service = nullptr;
  auto err = bounded(timeout, [&](GCancellable* c, GError** e) {
    service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, e);
  });
  if (err) {
    if (service) g_object_unref(service);
    return base::Fail(*err);
  }
  return ServicePtr(service);
}

// Whether the default collection exists and is locked, asked of the service each time (a
// cached property could be stale). A service without a default collection is not locked.
struct DefaultCollection {
  // Empty when the service has no default collection.
  std::string path;
  bool locked = false;
};

// Makes up to two bounded calls, each with the full timeout: at 10 s per call it can take about 20
// s.
base::Result<DefaultCollection> defaultCollection(SecretService* service,
                                                  std::chrono::milliseconds timeout) {
  gchar* path = nullptr;
  auto err = bounded(timeout, [&](GCancellable* c, GError** e) {
    path = secret_service_read_alias_dbus_path_sync(service, "default", c, e);
  });
  if (err) {
    g_free(path);
    return base::Fail(*err);
  }
  // A null path without an error means that the alias points to no collection. Unlock then has
  // nothing to do, and Set goes on to store.
  if (!path) return DefaultCollection{};
  DefaultCollection collection{path, false};
  g_free(path);
  GVariant* reply = nullptr;
  err = bounded(timeout, [&](GCancellable* c, GError** e) {
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    // The call takes over the floating argument tuple, so it is not released here. The -1 leaves
    // GDBus's default timeout in place beside the cancellable; whichever ends first stops the
    // call.
    reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), collection.path.c_str(),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, c, e);
  });
  if (err) {
    if (reply) g_variant_unref(reply);
    return base::Fail(*err);
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The reply type "(v)" fixes only the outer shape, so the inner type is checked before it is
  // read as a boolean.
  collection.locked =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return collection;
}

// The items of this kind and scope, locked ones included, without unlocking anything. Items are
// named by their object paths only: an item object (a D-Bus proxy) made inside libsecret's
// synchronous calls subscribes to signals in a main context of that call alone, and freeing it
// leaves the subscriptions' clean-up queued there, where nothing runs it; about a kilobyte
// for every read, never given back.
base::Status findItems(SecretService* service, SecretKind kind, std::string_view scope,
                       std::chrono::milliseconds timeout, ItemPaths& found) {
  std::string kindText(SecretKindName(kind));
  std::string scopeText(scope);
  std::string serviceName(kKeyringService);
  GHashTable* attributes =
      secret_attributes_build(itemSchema(), "service", serviceName.c_str(), "kind",
                              kindText.c_str(), "scope", scopeText.c_str(), nullptr);
  auto err = bounded(timeout, [&](GCancellable* c, GError** e) {
    secret_service_search_for_dbus_paths_sync(service, itemSchema(), attributes, c, &found.unlocked,
                                              &found.locked, e);
  });
  g_hash_table_unref(attributes);
  if (err) return base::Fail(*err);
  return base::Ok();
}

// The secret of the first of `paths` that has one, or nullopt when none has. The service's
// GetSecrets is called directly: libsecret's own reading of one item (0.20.5) keeps the whole
// D-Bus reply, about a kilobyte, for every read.
base::Result<std::optional<std::string>> firstSecret(SecretService* service, gchar** paths,
                                                     std::chrono::milliseconds timeout) {
  if (!paths || !*paths) return std::optional<std::string>();
  const gchar* session = secret_service_get_session_dbus_path(service);
  if (!session) return base::Fail(base::Error("no Secret Service session"));
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GVariant* reply = nullptr;
  auto err = bounded(timeout, [&](GCancellable* c, GError** e) {
    reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
        g_dbus_proxy_get_object_path(proxy), g_dbus_proxy_get_interface_name(proxy), "GetSecrets",
        g_variant_new("(^aoo)", paths, session), G_VARIANT_TYPE("(a{o(oayays)})"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, c, e);
  });
  if (err) {
    if (reply) g_variant_unref(reply);
    return base::Fail(*err);
  }
  GVariant* secrets = g_variant_get_child_value(reply, 0);
  std::optional<std::string> out;
  for (gchar** p = paths; p && *p && !out; ++p) {
    GVariant* encoded = g_variant_lookup_value(secrets, *p, G_VARIANT_TYPE("(oayays)"));
    if (!encoded) continue;
    if (SecretValue* value = secret_service_decode_dbus_secret(service, encoded)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      out.emplace(bytes, length);
      secret_value_unref(value);
    }
    g_variant_unref(encoded);
  }
  g_variant_unref(secrets);
  g_variant_unref(reply);
  return out;
}

}  // namespace

// Used as the item's label only; lookups go by the attributes.
std::string OSKeyring::targetName(SecretKind kind, std::string_view scope) {
  return fmt::format("{}:{}:{}", kKeyringService, SecretKindName(kind), scope);
}

base::Status OSKeyring::Unlock() {
  auto service = openService(timeout_);
  if (!service) return base::Fail(wrapOp("unlock", "store", service.error()));
  auto collection = defaultCollection(service->get(), timeout_);
  if (!collection) return base::Fail(wrapOp("unlock", "store", collection.error()));
  auto shared = sharedService(service->get());
  if (collection->path.empty()) {
    // No keyring yet (a fresh desktop): creating one asks the user for its new password, a
    // prompt like unlocking, with the same limit.
    auto created = std::make_shared<CreatedCollection>();
    auto err = prompted(promptTimeout_, timeout_, [shared, created](GCancellable* c, GError** e) {
      created->collection = secret_collection_create_sync(shared.get(), kDefaultKeyringLabel,
                                                          SECRET_COLLECTION_DEFAULT,
                                                          SECRET_COLLECTION_CREATE_NONE, c, e);
    });
    if (err) return base::Fail(wrapOp("unlock", "store", *err));
    if (!created->collection) return base::Fail(wrapOp("unlock", "store", ErrSecretStoreLocked));
    return base::Ok();
  }
  if (!collection->locked) return base::Ok();
  // The prompt waits for a person: its own, longer limit.
  auto unlocked = std::make_shared<Unlocked>();
  auto paths = std::make_shared<std::vector<std::string>>(1, collection->path);
  auto err =
      prompted(promptTimeout_, timeout_, [shared, paths, unlocked](GCancellable* c, GError** e) {
        const gchar* list[] = {paths->front().c_str(), nullptr};
        unlocked->count =
            secret_service_unlock_dbus_paths_sync(shared.get(), list, c, &unlocked->paths, e);
      });
  if (err) return base::Fail(wrapOp("unlock", "store", *err));
  if (unlocked->count == 0) return base::Fail(wrapOp("unlock", "store", ErrSecretStoreLocked));
  return base::Ok();
}

base::Status OSKeyring::Set(SecretKind kind, std::string_view scope, std::string_view secret) {
  if (secret.size() > kMaxSecretBytes) {
    return base::Fail(wrapOp("set", kind, base::Errorf("секрет длиннее {} байт", kMaxSecretBytes)));
  }
  // A locked collection is refused here rather than prompted for: the caller may hold its lock.
  auto service = openService(timeout_);
  if (!service) return base::Fail(wrapOp("set", kind, service.error()));
  auto collection = defaultCollection(service->get(), timeout_);
  if (!collection) return base::Fail(wrapOp("set", kind, collection.error()));
  // Without a keyring the store would create one, which prompts: that is Unlock's to do.
  if (collection->locked || collection->path.empty()) {
    return base::Fail(wrapOp("set", kind, ErrSecretStoreLocked));
  }

  std::string label = targetName(kind, scope);
  std::string kindText(SecretKindName(kind));
  std::string scopeText(scope);
  std::string serviceName(kKeyringService);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  auto err = bounded(timeout_, [&](GCancellable* c, GError** e) {
    secret_password_store_binary_sync(itemSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                      c, e, "service", serviceName.c_str(), "kind",
                                      kindText.c_str(), "scope", scopeText.c_str(), nullptr);
  });
  secret_value_unref(value);
  if (err) return base::Fail(wrapOp("set", kind, *err));
  return base::Ok();
}

base::Result<std::string> OSKeyring::Get(SecretKind kind, std::string_view scope) {
  auto service = openService(timeout_);
  if (!service) return base::Fail(wrapOp("get", kind, service.error()));
  ItemPaths found;
  if (auto st = findItems(service->get(), kind, scope, timeout_, found); !st)
    return base::Fail(wrapOp("get", kind, st.error()));
  if (found.empty()) return base::Fail(wrapOp("get", kind, ErrSecretNotFound));
  auto secret = firstSecret(service->get(), found.unlocked, timeout_);
  if (!secret) return base::Fail(wrapOp("get", kind, secret.error()));
  if (*secret) return **secret;
  if (!found.anyLocked()) return base::Fail(wrapOp("get", kind, ErrSecretNotFound));

  // Only locked items match: ask the user to unlock them. The prompt waits for a person, so it
  // has its own, longer limit.
  auto shared = sharedService(service->get());
  auto locked = std::shared_ptr<gchar*>(g_strdupv(found.locked), g_strfreev);
  auto unlocked = std::make_shared<Unlocked>();
  auto err =
      prompted(promptTimeout_, timeout_, [shared, locked, unlocked](GCancellable* c, GError** e) {
        unlocked->count = secret_service_unlock_dbus_paths_sync(
            shared.get(), const_cast<const gchar**>(locked.get()), c, &unlocked->paths, e);
      });
  if (err) return base::Fail(wrapOp("get", kind, *err));
  if (unlocked->count == 0) return base::Fail(wrapOp("get", kind, ErrSecretStoreLocked));
  secret = firstSecret(service->get(), unlocked->paths, timeout_);
  if (!secret) return base::Fail(wrapOp("get", kind, secret.error()));
  if (*secret) return **secret;
  return base::Fail(wrapOp("get", kind, ErrSecretStoreLocked));
}

base::Status OSKeyring::Delete(SecretKind kind, std::string_view scope) {
  auto service = openService(timeout_);
  if (!service) return base::Fail(wrapOp("delete", kind, service.error()));
  ItemPaths found;
  if (auto st = findItems(service->get(), kind, scope, timeout_, found); !st)
    return base::Fail(wrapOp("delete", kind, st.error()));
  if (found.empty()) return base::Ok();  // a missing item is no error
  // A locked item is refused rather than prompted for: the caller may hold its lock.
  if (found.anyLocked()) return base::Fail(wrapOp("delete", kind, ErrSecretStoreLocked));
  std::string kindText(SecretKindName(kind));
  std::string scopeText(scope);
  std::string serviceName(kKeyringService);
  auto err = bounded(timeout_, [&](GCancellable* c, GError** e) {
    secret_password_clear_sync(itemSchema(), c, e, "service", serviceName.c_str(), "kind",
                               kindText.c_str(), "scope", scopeText.c_str(), nullptr);
  });
  if (err) return base::Fail(wrapOp("delete", kind, *err));
  return base::Ok();
}

}  // namespace platform
