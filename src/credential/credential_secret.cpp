// The credential store on Linux: the Secret Service (GNOME Keyring, KWallet) through libsecret.
// The entry is found by its two attributes; the secret is the token's bytes exactly as given.
//
// libsecret (and GLib behind it) is loaded on first use, not linked: a headless agent that takes
// its token from the environment or a systemd credential never maps the dozen libraries of the
// D-Bus stack, and a server without libsecret still runs.
#include <dlfcn.h>

#include <libsecret/secret.h>

#include <mutex>

#include "core/utf8.h"
#include "credential/credential.h"

namespace orvane {
namespace {

constexpr const char* kLibsecret = "libsecret-1.so.0";

const SecretSchema* token_schema() {
  // Matched by attributes alone, so the entry is found whatever schema name wrote it.
  static const SecretSchema schema = {"ai.orvane.agent.DeviceToken",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

// The functions of libsecret and GLib the store calls, looked up once.
struct Libsecret {
  SecretValue* (*lookup_binary_sync)(const SecretSchema*, GCancellable*, GError**, ...);
  gboolean (*store_binary_sync)(const SecretSchema*, const gchar*, const gchar*, SecretValue*, GCancellable*,
                                GError**, ...);
  SecretValue* (*value_new)(const gchar*, gssize, const gchar*);
  const gchar* (*value_get)(SecretValue*, gsize*);
  void (*value_unref)(gpointer);
  void (*error_free)(GError*);
  SecretService* (*service_get_sync)(SecretServiceFlags, GCancellable*, GError**);
  void (*object_unref)(gpointer);
  SecretCollection* (*collection_for_alias_sync)(SecretService*, const gchar*, SecretCollectionFlags,
                                                 GCancellable*, GError**);
  gboolean (*collection_get_locked)(SecretCollection*);
};

template <class Fn>
bool bind(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  return fn != nullptr;
}

// The library, or the reason it could not be loaded (the same answer for the whole run).
const Libsecret* libsecret(std::string& why) {
  static std::once_flag once;
  static Libsecret lib{};
  static const Libsecret* loaded = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    void* handle = dlopen(kLibsecret, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* e = dlerror();
      failure = std::string("the Secret Service library cannot be loaded (install libsecret-1-0): ") +
                (e != nullptr ? e : kLibsecret);
      return;
    }
    // Functions of GLib resolve through libsecret's own dependencies.
    if (bind(handle, "secret_password_lookup_binary_sync", lib.lookup_binary_sync) &&
        bind(handle, "secret_password_store_binary_sync", lib.store_binary_sync) &&
        bind(handle, "secret_value_new", lib.value_new) && bind(handle, "secret_value_get", lib.value_get) &&
        bind(handle, "secret_value_unref", lib.value_unref) && bind(handle, "g_error_free", lib.error_free) &&
        bind(handle, "secret_service_get_sync", lib.service_get_sync) &&
        bind(handle, "g_object_unref", lib.object_unref) &&
        bind(handle, "secret_collection_for_alias_sync", lib.collection_for_alias_sync) &&
        bind(handle, "secret_collection_get_locked", lib.collection_get_locked)) {
      loaded = &lib;  // the handle stays open for the rest of the run
    } else {
      failure = std::string(kLibsecret) + " lacks a function the agent needs";
    }
  });
  why = failure;
  return loaded;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> read() override {
    std::string why;
    const Libsecret* lib = libsecret(why);
    if (lib == nullptr) return std::nullopt;  // no library: no store to read
    GError* error = nullptr;
    SecretValue* value = lib->lookup_binary_sync(token_schema(), nullptr, &error, "service",
                                                 kCredentialService, "account", kCredentialAccount, nullptr);
    if (error != nullptr) lib->error_free(error);
    if (value == nullptr) return std::nullopt;  // no entry, a locked keyring, or no service
    gsize length = 0;
    const gchar* bytes = lib->value_get(value, &length);
    std::optional<std::string> token;
    if (is_valid_utf8(std::string_view(bytes, length))) token.emplace(bytes, length);
    lib->value_unref(value);
    return token;
  }

  Result<void> write(const std::string& token) override {
    std::string why;
    const Libsecret* lib = libsecret(why);
    if (lib == nullptr) return make_error(std::move(why));
    SecretValue* value = lib->value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
    GError* error = nullptr;
    const gboolean ok = lib->store_binary_sync(token_schema(), SECRET_COLLECTION_DEFAULT,
                                               "Orvane Agent device token", value, nullptr, &error, "service",
                                               kCredentialService, "account", kCredentialAccount, nullptr);
    lib->value_unref(value);
    if (ok && error == nullptr) return {};
    std::string text = error != nullptr ? error->message : "the Secret Service refused the entry";
    if (error != nullptr) lib->error_free(error);
    return make_error(std::move(text));
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

std::optional<std::string> secret_service_unreachable() {
  std::string why;
  const Libsecret* lib = libsecret(why);
  if (lib == nullptr) return why;
  // Opening a session is the first call that needs the service itself, not only the bus.
  GError* error = nullptr;
  SecretService* service = lib->service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service != nullptr) lib->object_unref(service);
  if (error == nullptr) return std::nullopt;
  std::string text = error->message;
  lib->error_free(error);
  return text;
}

SecretServiceStatus probe_secret_service() {
  SecretServiceStatus status;
  std::string why;
  const Libsecret* lib = libsecret(why);
  if (lib == nullptr) {
    status.error = why;
    return status;
  }
  GError* error = nullptr;
  SecretService* service = lib->service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    status.error = error != nullptr ? error->message : "the Secret Service cannot be reached";
    if (error != nullptr) lib->error_free(error);
    return status;
  }
  SecretValue* value = lib->lookup_binary_sync(token_schema(), nullptr, &error, "service", kCredentialService,
                                               "account", kCredentialAccount, nullptr);
  if (error != nullptr) {
    status.error = error->message;
    lib->error_free(error);
    if (value != nullptr) lib->value_unref(value);
    lib->object_unref(service);
    return status;
  }
  status.reachable = true;
  if (value != nullptr) {
    gsize length = 0;
    const gchar* bytes = lib->value_get(value, &length);
    if (is_valid_utf8(std::string_view(bytes, length)))
      status.token.emplace(bytes, length);
    else
      status.error = "the stored device token is not valid text";
    lib->value_unref(value);
  } else {
    // A locked keyring answers a lookup as if there were no entry.
    SecretCollection* collection = lib->collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) lib->error_free(error);
    if (collection != nullptr) {
      status.locked = lib->collection_get_locked(collection) != FALSE;
      lib->object_unref(collection);
    }
  }
  lib->object_unref(service);
  return status;
}

}  // namespace orvane
