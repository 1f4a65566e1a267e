// A project's stored variables against its .env file: the drift, taking the
// file's values or new variables over, and removing keyless lines.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "Core/Files/QMProjectFileIO.hpp"
#include "Models/Env/QMEnvFileDrift.hpp"
#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Services/Projects/Files/QMProjectDetector.hpp"

QMEnvFileDrift QMAppViewModel::environmentDrift(const QMProject& project) const {
    return QMEnvFileDrift(project.environmentVariables, QMProjectDetector{}.environmentVariables(project.path));
}

void QMAppViewModel::updateEnvironmentFromFile(const QMEnvFileDrift& drift, QMProject project) {
    if (drift.isEmpty()) return;
    project.environmentVariables = drift.applied(project.environmentVariables, true);
    updateProject(std::move(project));
}

std::int64_t QMAppViewModel::importEnvironment(const QMProject& project) {
    auto fileVariables = QMProjectDetector{}.environmentVariables(project.path);
    auto added = QMEnvFileDrift(project.environmentVariables, fileVariables).added;
    if (added.empty()) return 0;
    auto copy = project;
    copy.environmentVariables.insert(copy.environmentVariables.end(), added.begin(), added.end());
    updateProject(std::move(copy));
    return static_cast<std::int64_t>(added.size());
}

std::int64_t QMAppViewModel::strayEnvironmentLineCount(const QMProject& project) const {
    auto text = qm::projectfile::readUTF8(project.path / ".env").value_or("");
    auto count = static_cast<std::int64_t>(QMEnvironmentVariable::keylessLineCount(text));
    for (const auto& variable : project.environmentVariables)
        if (variable.comment) count += static_cast<std::int64_t>(QMEnvironmentVariable::keylessLineCount(*variable.comment));
    return count;
}

std::int64_t QMAppViewModel::removeStrayEnvironmentLines(const QMProject& project) {
    auto count = strayEnvironmentLineCount(project);
    if (count < 1) return 0;
    // Rewriting .env is a change an observer refuses.
    requireOwnerForChanges();
    QMEnvFileWriter::removeKeylessLines(project.path, 3);
    auto fileVariables = QMProjectDetector{}.environmentVariables(project.path);
    using Preference = QMEnvironmentVariable::CommentPreference;
    auto cleaned = QMEnvironmentVariable::fillingComments(project.environmentVariables, fileVariables, Preference::other);
    auto uncommented = cleaned;
    for (auto& variable : uncommented) variable.comment.reset();
    auto previous = QMEnvironmentVariable::fillingComments(uncommented, fileVariables, Preference::other);
    try {
        QMEnvFileWriter::write(cleaned, previous, project.path, 3);
    } catch (const std::exception&) {
    }
    auto copy = project;
    copy.environmentVariables = std::move(cleaned);
    updateProject(std::move(copy));
    return count;
}
