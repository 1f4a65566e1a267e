#pragma once

// Where the hosting account's API key lives: one keychain item per account
// host (hub), so that a developer hub and the real one keep separate keys.
// Synchronous and never throwing: a failure reads as "no key" or false.

#include "Platform/QMSecretStore.hpp"

#include <boost/url/url_view_base.hpp>

#include <memory>
#include <optional>
#include <string>

struct QMKeychain {
    static constexpr const char* service = "app.glimra.quillmere.account";
    // The label the desktop's keychain shows for the item.
    static constexpr const char* label = "Nimbrost API key (Quillmere)";

    // "nimbrost-api-key" for the hosting service's own account host and for an
    // address without a host; "nimbrost-api-key@" and the host for any other.
    // Scheme, port and path take no part.
    static std::string account(const boost::urls::url_view_base& hub);
    // The account name for the account host in force now.
    static std::string account();

    // The key stored for the account host in force now; none when there is no
    // item, it cannot be read, or it cannot be a key (empty, over the size of
    // the host's tokens, control characters).
    static std::optional<std::string> apiKey();
    // Stores or replaces the key; an empty key removes the item, one that
    // cannot be a key is not stored. True when stored.
    static bool setAPIKey(const std::string& key);
    // Deletes the item; true when none is left.
    static bool removeAPIKey();

    // The store behind these functions: the desktop's Secret Service, unless a
    // test put another in its place (none puts the Secret Service back).
    static std::shared_ptr<QMSecretStore> store();
    static void setStore(std::shared_ptr<QMSecretStore> store);
};
