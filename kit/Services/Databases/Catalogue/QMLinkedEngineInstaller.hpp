#pragma once

// Installs a catalogue entry of the linked format: the distribution's own
// engine programs are linked into services/<id>/bin, and the install is
// registered exactly as a downloaded engine would be, so nothing above the
// registry can tell the two apart.

#include "Services/Databases/Catalogue/QMServiceDefinition.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

class QMLinkedEngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct QMLinkedEngineInstaller {
    // Makes services/<id>/bin/<name> a link to the first program of that name
    // in the entry's link folders, for every name of binaryNames, replacing an
    // earlier install of the same id, and registers it on the type's default
    // port. Throws QMLinkedEngineError naming the Debian package when a program
    // is missing or the entry is not of the linked format (nothing is changed
    // then), and std::filesystem errors when the folder cannot be written.
    static QMInstalledService install(const QMServiceDefinition& definition,
                                      const std::filesystem::path& supportDirectory, QMServiceRegistry& registry);
};
