#include "Services/Support/QMLibsecretStore.hpp"

#include <libsecret/secret.h>

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <type_traits>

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

// libsecret, opened when the keychain is first used rather than when the
// program starts (it brings GIO, GObject and their libraries, which the
// window's start does not need). Null when it cannot be opened: every call
// then fails as an absent secret service does.
struct Libsecret {
    decltype(&secret_password_lookupv_sync) lookup = nullptr;
    decltype(&secret_password_storev_sync) store = nullptr;
    decltype(&secret_password_searchv_sync) search = nullptr;
    decltype(&secret_password_free) freePassword = nullptr;
    decltype(&secret_service_search_sync) searchItems = nullptr;
    decltype(&secret_item_delete_sync) deleteItem = nullptr;
    void (*unref)(gpointer) = nullptr;

    static const Libsecret* get() {
        static std::unique_ptr<Libsecret> loaded;
        static std::once_flag once;
        std::call_once(once, [] {
            void* handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
            if (!handle) return;
            auto library = std::make_unique<Libsecret>();
            auto bind = [handle](auto& function, const char* name) {
                function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
                return function != nullptr;
            };
            // GObject comes with libsecret: the handle finds its functions too.
            if (bind(library->lookup, "secret_password_lookupv_sync") &&
                bind(library->store, "secret_password_storev_sync") &&
                bind(library->search, "secret_password_searchv_sync") &&
                bind(library->freePassword, "secret_password_free") &&
                bind(library->searchItems, "secret_service_search_sync") &&
                bind(library->deleteItem, "secret_item_delete_sync") && bind(library->unref, "g_object_unref"))
                loaded = std::move(library);
        });
        return loaded.get();
    }
};

// The item's attributes, as the schema names them.
class Attributes {
public:
    Attributes(const std::string& service, const std::string& account)
        : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return table_; }

private:
    GHashTable* table_;
};

// Errors are dropped: the callers only need to know that it failed, and the
// text could name the item.
void clear(GError*& error) {
    if (error) g_error_free(error);
    error = nullptr;
}

}  // namespace

std::optional<std::string> QMLibsecretStore::find(const std::string& service, const std::string& account) {
    const auto* library = Libsecret::get();
    if (!library) return std::nullopt;
    GError* error = nullptr;
    gchar* secret = library->lookup(schema(), Attributes(service, account).get(), nullptr, &error);
    clear(error);
    if (!secret) return std::nullopt;
    std::string value(secret);
    library->freePassword(secret);
    return value;
}

bool QMLibsecretStore::store(const std::string& service, const std::string& account, const std::string& label,
                             const std::string& secret) {
    const auto* library = Libsecret::get();
    if (!library) return false;
    GError* error = nullptr;
    // An item with the same attributes in the collection is replaced.
    const gboolean stored = library->store(schema(), Attributes(service, account).get(), SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), secret.c_str(), nullptr, &error);
    clear(error);
    return stored;
}

bool QMLibsecretStore::remove(const std::string& service, const std::string& account) {
    const auto* library = Libsecret::get();
    if (!library) return false;
    const Attributes attributes(service, account);
    GError* error = nullptr;
    // Every matching item, locked ones unlocked as the keyring asks (a
    // clear would pass over a locked item and still answer that it
    // removed what there was), each deleted.
    GList* items = library->searchItems(nullptr, schema(), attributes.get(),
                                        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                        nullptr, &error);
    clear(error);
    for (GList* item = items; item; item = item->next) {
        library->deleteItem(static_cast<SecretItem*>(item->data), nullptr, &error);
        clear(error);
    }
    g_list_free_full(items, library->unref);
    // Whatever each call answered, the item is gone only when a search
    // finds none, locked or not.
    items = library->searchItems(nullptr, schema(), attributes.get(), SECRET_SEARCH_ALL, nullptr, &error);
    const bool failed = error != nullptr;
    clear(error);
    const bool left = items != nullptr;
    g_list_free_full(items, library->unref);
    return !failed && !left;
}

int QMLibsecretStore::countItems(const std::string& service, const std::string& account) {
    const auto* library = Libsecret::get();
    if (!library) return 0;
    GError* error = nullptr;
    GList* items = library->search(schema(), Attributes(service, account).get(), SECRET_SEARCH_ALL, nullptr, &error);
    clear(error);
    const int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, library->unref);
    return count;
}
