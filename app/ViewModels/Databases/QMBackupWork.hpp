#pragma once

// The backup views' calls into the kit's backup service, run on the kit
// thread with the service kept alive for as long as the operation runs (a
// view may close meanwhile), the question whether a chosen file would be
// refused, and revealing a dump in the file manager.

#include "Core/Async.hpp"
#include "Models/QMDatabase.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QMAppViewModel;
class QMDatabaseViewModel;

namespace qm::backups {

// Each starts the database's engine first when it doesn't run (through the
// database model, when there is one), then dumps or restores; the answer is
// the failure's text, or none.
qm::async<std::optional<std::string>> backUp(QMAppViewModel* state, QMDatabaseViewModel* databases,
                                             std::shared_ptr<QMBackupService> service, QMDatabase database);
qm::async<std::optional<std::string>> restore(QMAppViewModel* state, QMDatabaseViewModel* databases,
                                              std::shared_ptr<QMBackupService> service, QMDatabase database,
                                              std::filesystem::path dump);
// Why the file will not be restored into the database without trying it
// (QMBackupService::refusal), or none.
qm::async<std::optional<std::string>> refusal(QMAppViewModel* state, QMDatabase database, std::filesystem::path dump);
// Opens the file manager on the dump's folder, the dump selected where the
// file manager can do that.
void reveal(const std::filesystem::path& file);

// The backup lists show a database's newest backups, this many; the folder
// may hold any number more (files put there by hand), which are counted.
inline constexpr std::size_t rowsShown = 100;
// "3 older backups aren't listed here".
std::string notListed(std::size_t count);

}  // namespace qm::backups
