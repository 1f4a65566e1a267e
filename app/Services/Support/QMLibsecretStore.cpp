#include "Services/Support/QMLibsecretStore.hpp"

#include <libsecret/secret.h>

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {
        "app.glimra.Quillmere.Password",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

// Errors are dropped: the callers only need to know that it failed, and the
// text could name the item.
void clear(GError*& error) {
    if (error) g_error_free(error);
    error = nullptr;
}

}  // namespace

std::optional<std::string> QMLibsecretStore::find(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    clear(error);
    if (!secret) return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);
    return value;
}

bool QMLibsecretStore::store(const std::string& service, const std::string& account, const std::string& label,
                             const std::string& secret) {
    GError* error = nullptr;
    // An item with the same attributes in the collection is replaced.
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                   "service", service.c_str(), "account", account.c_str(), nullptr);
    clear(error);
    return stored;
}

bool QMLibsecretStore::remove(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    // False without an error means nothing matched: no item is left either way.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    const bool failed = error != nullptr;
    clear(error);
    return !failed;
}

int QMLibsecretStore::countItems(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                               service.c_str(), "account", account.c_str(), nullptr);
    clear(error);
    const int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return count;
}
