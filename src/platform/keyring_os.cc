#include "platform/keyring_os.h"

#include <libsecret/secret.h>

#include <utility>

#include "base/context.h"

namespace platform {

namespace {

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
// call's error as an Error (nullopt when it succeeded).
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
  base::Error err = timedOut && g_error_matches(gerr, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                        ? base::Errorf("Secret Service не ответил за {} мс", timeout.count())
                        : base::Error(gerr->message);
  g_error_free(gerr);
  return err;
}

base::Error wrapOp(std::string_view op, SecretKind kind, base::Error cause) {
  return base::Wrapf(cause, "keyring {} {}: {}", op, SecretKindName(kind), cause);
}

}  // namespace

std::string OSKeyring::targetName(SecretKind kind, std::string_view scope) {
  return fmt::format("{}:{}:{}", kKeyringService, SecretKindName(kind), scope);
}

base::Status OSKeyring::Set(SecretKind kind, std::string_view scope, std::string_view secret) {
  if (secret.size() > kMaxSecretBytes) {
    return base::Fail(wrapOp("set", kind, base::Errorf("секрет длиннее {} байт", kMaxSecretBytes)));
  }
  std::string label = targetName(kind, scope);
  std::string kindText(SecretKindName(kind));
  std::string scopeText(scope);
  std::string service(kKeyringService);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  auto err = bounded(timeout_, [&](GCancellable* c, GError** e) {
    secret_password_store_binary_sync(itemSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                      c, e, "service", service.c_str(), "kind", kindText.c_str(),
                                      "scope", scopeText.c_str(), nullptr);
  });
  secret_value_unref(value);
  if (err) return base::Fail(wrapOp("set", kind, *err));
  return base::Ok();
}

base::Result<std::string> OSKeyring::Get(SecretKind kind, std::string_view scope) {
  std::string kindText(SecretKindName(kind));
  std::string scopeText(scope);
  std::string service(kKeyringService);
  SecretValue* value = nullptr;
  auto err = bounded(timeout_, [&](GCancellable* c, GError** e) {
    value =
        secret_password_lookup_binary_sync(itemSchema(), c, e, "service", service.c_str(), "kind",
                                           kindText.c_str(), "scope", scopeText.c_str(), nullptr);
  });
  if (err) {
    if (value) secret_value_unref(value);
    return base::Fail(wrapOp("get", kind, *err));
  }
  if (!value) return base::Fail(wrapOp("get", kind, ErrSecretNotFound));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string out(bytes, length);
  secret_value_unref(value);
  return out;
}

base::Status OSKeyring::Delete(SecretKind kind, std::string_view scope) {
  std::string kindText(SecretKindName(kind));
  std::string scopeText(scope);
  std::string service(kKeyringService);
  // A missing item is no error: clear reports it only through its (ignored) result.
  auto err = bounded(timeout_, [&](GCancellable* c, GError** e) {
    secret_password_clear_sync(itemSchema(), c, e, "service", service.c_str(), "kind",
                               kindText.c_str(), "scope", scopeText.c_str(), nullptr);
  });
  if (err) return base::Fail(wrapOp("delete", kind, *err));
  return base::Ok();
}

}  // namespace platform
