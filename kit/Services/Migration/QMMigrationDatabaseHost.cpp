#include "Services/Migration/QMMigrationDatabaseHost.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <string_view>

std::filesystem::path QMMigrationDatabaseHost::backupDirectory(const QMDatabase& database) const {
    return QMBackupService::folder(database);
}

bool QMMigrationDatabaseHost::isAdministratorLogin(QMDatabaseType, const std::string& username) const {
    static constexpr std::array<std::string_view, 5> administrators{"quillmere", "postgres", "root", "mysql",
                                                                    "mariadb.sys"};
    const std::string lower = qm::text::lowercased(username);
    for (auto name : administrators)
        if (lower == name) return true;
    // initdb makes the user who ran it the superuser.
    passwd entry{};
    passwd* user = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &user) == 0 && user && user->pw_name)
        return lower == qm::text::lowercased(user->pw_name);
    return false;
}
