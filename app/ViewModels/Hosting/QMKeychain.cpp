#include "ViewModels/Hosting/QMKeychain.hpp"

#include "Core/Text/QMText.hpp"
#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Support/QMLibsecretStore.hpp"

#include <mutex>

namespace {

std::mutex storeMutex;
std::shared_ptr<QMSecretStore> currentStore;

}  // namespace

std::shared_ptr<QMSecretStore> QMKeychain::store() {
    std::lock_guard lock(storeMutex);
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
    if (!host.empty() && host != production) return "nimbrost-api-key@" + host;
    return "nimbrost-api-key";
}

std::string QMKeychain::account() { return account(QMHubTokenService::resolvedBaseURL()); }

std::optional<std::string> QMKeychain::apiKey() {
    auto key = store()->find(service, account());
    if (!key || key->empty() || !qm::text::isValidUTF8(*key)) return std::nullopt;
    return key;
}

bool QMKeychain::setAPIKey(const std::string& key) {
    if (key.empty()) return removeAPIKey();
    return store()->store(service, account(), label, key);
}

bool QMKeychain::removeAPIKey() { return store()->remove(service, account()); }
