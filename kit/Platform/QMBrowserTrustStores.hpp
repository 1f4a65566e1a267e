#pragma once

// The trust stores of every browser of the user on Linux, as one store: the
// shared NSS database in ~/.pki/nssdb (Chromium and the other programs that
// read it) and the certificate database of each Firefox profile (Firefox reads
// only its profile's own). Profiles are looked for in ~/.mozilla/firefox,
// ~/.mozilla/firefox-esr and ~/.config/mozilla/firefox, by their profiles.ini
// where there is one and by the profile folders beside it; they are looked for
// again at every operation, so a profile made later is covered by the next one.
//
// An operation is done on every store. Storing and trusting answer the first
// failure of a store (the others are still done); the certificate counts as
// trusted only when every store trusts it.

#include "Platform/QMNSSTrustStore.hpp"
#include "Platform/QMTrustStore.hpp"

#include <filesystem>
#include <string>
#include <vector>

class QMBrowserTrustStores final : public QMTrustStore {
public:
    // One browser's store: its database folder and the words that name it.
    struct Place {
        std::string name;
        std::filesystem::path database;
        bool operator==(const Place&) const = default;
    };

    // At most this many profiles are taken from each Firefox folder.
    static constexpr std::size_t profileLimit = 64;

    // `home` is the user's home folder; `nickname` the name the certificate is
    // stored under.
    QMBrowserTrustStores(std::filesystem::path home, std::string nickname,
                         std::filesystem::path certutil = QMNSSTrustStore::defaultProgram);

    // The stores found now under `home`: the shared one first, then each Firefox
    // profile's.
    static std::vector<Place> places(const std::filesystem::path& home);
    // The stores found now under this store's home folder.
    std::vector<Place> placesNow() const { return places(home_); }
    // The stores that do not trust the certificate now.
    std::vector<Place> lacking(const std::string& der) const;

    std::int32_t addCertificate(const std::string& der, const std::string& label) override;
    std::int32_t deleteCertificate(const std::string& der) override;
    std::int32_t copyTrustSettings(const std::string& der) override;
    std::int32_t setTrustSettings(const std::string& der) override;
    std::int32_t removeTrustSettings(const std::string& der) override;

private:
    QMNSSTrustStore storeOf(const Place& place) const;

    std::filesystem::path home_;
    std::string nickname_;
    std::filesystem::path program_;
};
