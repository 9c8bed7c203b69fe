#include "platform/linux/secret_service_store.h"

#include <libsecret/secret.h>

namespace morvo {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.quon.morvolibrary.Item",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &s;
}

Unexpected<SecretError> failure(GError* error) {
    std::string text = error && error->message ? error->message : "The keyring could not be used.";
    if (error)
        g_error_free(error);
    return Unexpected<SecretError>(SecretError{SecretError::Kind::Failure, text});
}

} // namespace

Expected<std::string, SecretError> SecretServiceStore::read(const std::string& service,
                                                            const std::string& account) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
    if (error)
        return failure(error);
    if (!secret)
        return Unexpected<SecretError>(SecretError{SecretError::Kind::NotFound, "not found"});
    std::string out = secret;
    secret_password_free(secret);
    return out;
}

Expected<void, SecretError> SecretServiceStore::store(const std::string& service, const std::string& account,
                                                      const std::string& secret) {
    GError* error = nullptr;
    std::string label = "Morvo Library (" + service + ")";
    // An item with the same attributes is replaced, not duplicated.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &error, "service", service.c_str(),
                                             "account", account.c_str(), nullptr);
    if (error || !ok)
        return failure(error);
    return {};
}

Expected<void, SecretError> SecretServiceStore::remove(const std::string& service,
                                                       const std::string& account) {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                  "account", account.c_str(), nullptr);
    if (error)
        return failure(error);
    if (!removed)
        return Unexpected<SecretError>(SecretError{SecretError::Kind::NotFound, "not found"});
    return {};
}

} // namespace morvo
