/*
 * Keeps one secret in a replaceable store, under an account name worked out anew from the hub in
 * force at each call, so a change of hub between two calls makes them address different items. A
 * key is checked both before it is written and after it is read.
 */
#include "ViewModels/Hosting/QMKeychain.hpp"

#include "Core/Text/QMText.hpp"
#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"
#include "Services/Support/QMLibsecretStore.hpp"

#include <cstdio>
#include <mutex>

namespace {

// Guards only the pointer: the store's own calls run on the copy store() returns, after the lock
// is released, so a keyring waiting on the user doesn't hold up setStore().
std::mutex storeMutex;
std::shared_ptr<QMSecretStore> currentStore;

}  // namespace

std::shared_ptr<QMSecretStore> QMKeychain::store() {
    std::lock_guard lock(storeMutex);
    // Null means "make one on next use", which is how setStore() with none brings the default
    // back.
    if (!currentStore) currentStore = std::make_shared<QMLibsecretStore>();
    return currentStore;
}

void QMKeychain::setStore(std::shared_ptr<QMSecretStore> store) {
    std::lock_guard lock(storeMutex);
    currentStore = std::move(store);
}

std::string QMKeychain::account(const boost::urls::url_view_base& hub) {
    const std::string host = hub.has_authority() ? std::string(hub.encoded_host()) : std::string();
    const auto productionURL = QMHubTokenService::productionBaseURL();
    const std::string production = std::string(productionURL.encoded_host());
    // Hosts are compared as written, without the port: localhost on port 8080 gives
    // "nimbrost-api-key@localhost".
    if (!host.empty() && host != production) return "nimbrost-api-key@" + host;
    return "nimbrost-api-key";
}

std::string QMKeychain::account() { return account(QMHubTokenService::resolvedBaseURL()); }

std::optional<std::string> QMKeychain::apiKey() {
    auto key = store()->find(service, account());
    if (!key || key->empty() || !qm::text::isValidUTF8(*key)) return std::nullopt;
    // An item no key could be (another program may have written it) is not
    // taken: it would go into a header of every request.
    if (!qm::hosting::isUsableCredential(*key)) {
        std::fprintf(stderr, "Quillmere: account: the keyring's item (%zu bytes) isn\u2019t a usable key; ignored\n",
                     key->size());
        return std::nullopt;
    }
    return key;
}

bool QMKeychain::setAPIKey(const std::string& key) {
    // True here means the item is gone, not that a key was stored.
    if (key.empty()) return removeAPIKey();
    if (!qm::hosting::isUsableCredential(key)) return false;
    return store()->store(service, account(), label, key);
}

bool QMKeychain::removeAPIKey() { return store()->remove(service, account()); }
