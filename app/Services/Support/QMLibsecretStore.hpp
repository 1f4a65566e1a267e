#pragma once

// The desktop keychain: items of the Secret Service (GNOME Keyring, KWallet)
// through libsecret, in the default collection (the login keyring), never
// synchronised anywhere. Each item carries the attributes "service" and
// "account". The calls are synchronous D-Bus round trips to the user's own
// secret service, which may first ask the user (to unlock a keyring, or for
// a new keyring's password): they are made off the GUI thread.

#include "Platform/QMSecretStore.hpp"

class QMLibsecretStore : public QMSecretStore {
public:
    std::optional<std::string> find(const std::string& service, const std::string& account) override;
    bool store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override;
    bool remove(const std::string& service, const std::string& account) override;

    // The number of items with these attributes (tests: a store replaces in place).
    static int countItems(const std::string& service, const std::string& account);
};
