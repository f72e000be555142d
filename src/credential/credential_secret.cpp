// The credential store on Linux: the Secret Service (GNOME Keyring, KWallet) through libsecret.
// The entry is found by its two attributes; the secret is the token's bytes exactly as given.
#include <libsecret/secret.h>

#include "credential/credential.h"

namespace orvane {
namespace {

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

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> read() override {
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(token_schema(), nullptr, &error, "service", kCredentialService,
                                           "account", kCredentialAccount, nullptr);
    if (error != nullptr) g_error_free(error);
    if (value == nullptr) return std::nullopt;  // no entry, a locked keyring, or no service
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> token;
    if (g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) token.emplace(bytes, length);
    secret_value_unref(value);
    return token;
  }

  Result<void> write(const std::string& token) override {
    SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
    GError* error = nullptr;
    const gboolean ok = secret_password_store_binary_sync(
        token_schema(), SECRET_COLLECTION_DEFAULT, "Orvane Agent device token", value, nullptr, &error,
        "service", kCredentialService, "account", kCredentialAccount, nullptr);
    secret_value_unref(value);
    if (ok && error == nullptr) return {};
    std::string text = error != nullptr ? error->message : "the Secret Service refused the entry";
    if (error != nullptr) g_error_free(error);
    return make_error(std::move(text));
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

SecretServiceStatus probe_secret_service() {
  SecretServiceStatus status;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    status.error = error != nullptr ? error->message : "the Secret Service cannot be reached";
    g_clear_error(&error);
    return status;
  }
  SecretValue* value = secret_password_lookup_binary_sync(
      token_schema(), nullptr, &error, "service", kCredentialService, "account", kCredentialAccount, nullptr);
  if (error != nullptr) {
    status.error = error->message;
    g_clear_error(&error);
    if (value != nullptr) secret_value_unref(value);
    g_object_unref(service);
    return status;
  }
  status.reachable = true;
  if (value != nullptr) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    if (g_utf8_validate(bytes, static_cast<gssize>(length), nullptr))
      status.token.emplace(bytes, length);
    else
      status.error = "the stored device token is not valid text";
    secret_value_unref(value);
  } else {
    // A locked keyring answers a lookup as if there were no entry.
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    g_clear_error(&error);
    if (collection != nullptr) {
      status.locked = secret_collection_get_locked(collection) != FALSE;
      g_object_unref(collection);
    }
  }
  g_object_unref(service);
  return status;
}

}  // namespace orvane
