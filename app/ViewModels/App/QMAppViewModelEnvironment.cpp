// A project's stored variables against its .env file: the drift, taking the
// file's values or new variables over, and removing keyless lines.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "Core/Files/QMProjectFileIO.hpp"
#include "Core/Json.hpp"
#include "Models/Env/QMEnvFileDrift.hpp"
#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Services/Projects/Files/QMProjectDetector.hpp"

#include <stdexcept>

QMEnvFileDrift QMAppViewModel::environmentDrift(const QMProject& project) const {
    return QMEnvFileDrift(project.environmentVariables, QMProjectDetector{}.environmentVariables(project.path));
}

namespace {

// Keyless lines in the file's text and in the stored comments.
std::int64_t strayLines(const std::string& text, const QMProject& project) {
    auto count = static_cast<std::int64_t>(QMEnvironmentVariable::keylessLineCount(text));
    for (const auto& variable : project.environmentVariables)
        if (variable.comment) count += static_cast<std::int64_t>(QMEnvironmentVariable::keylessLineCount(*variable.comment));
    return count;
}

std::string megabytes(std::size_t bytes) {
    const auto tenths = (bytes * 10 + 512 * 1024) / (1024 * 1024);
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " MB";
}

}  // namespace

QMAppViewModel::EnvironmentReading QMAppViewModel::readEnvironment(const QMProject& project) {
    EnvironmentReading reading;
    const auto text = qm::projectfile::readUTF8(project.path / ".env", QMEnvFileWriter::readLimit);
    reading.drift = QMEnvFileDrift(project.environmentVariables,
                                   text ? QMEnvironmentVariable::parse(*text) : std::vector<QMEnvironmentVariable>{});
    reading.strayLineCount = strayLines(text.value_or(""), project);
    std::error_code ignored;
    reading.hasEnvFile = std::filesystem::exists(project.path / ".env", ignored);
    return reading;
}

std::size_t QMAppViewModel::environmentBytes(const std::vector<QMEnvironmentVariable>& variables) {
    // Each record as the message carries it, and the comma after it.
    std::size_t bytes = 0;
    std::string text;
    for (const auto& variable : variables) {
        text.clear();
        qm::json::TextWriter writer(text);
        qm::json::writeValue(writer, variable, qm::json::socketContext);
        bytes += text.size() + 1;
    }
    return bytes;
}

void QMAppViewModel::requireEnvironmentFits(const std::vector<QMEnvironmentVariable>& variables,
                                            const std::vector<QMEnvironmentVariable>* before) {
    const auto bytes = environmentBytes(variables);
    if (bytes <= maxEnvironmentBytes || (before && bytes <= environmentBytes(*before))) return;
    throw std::runtime_error("The variables would take " + megabytes(bytes) + ", more than the " +
                             megabytes(maxEnvironmentBytes) + " a project\u2019s variables may take. Nothing was changed.");
}

void QMAppViewModel::updateEnvironmentFromFile(const QMEnvFileDrift& drift, QMProject project) {
    if (drift.isEmpty()) return;
    auto updated = drift.applied(project.environmentVariables, true);
    requireEnvironmentFits(updated, nullptr);
    project.environmentVariables = std::move(updated);
    updateProject(std::move(project));
}

std::int64_t QMAppViewModel::importEnvironment(const QMProject& project, std::int64_t* leftOut) {
    if (leftOut) *leftOut = 0;
    auto fileVariables = QMProjectDetector{}.environmentVariables(project.path);
    auto added = QMEnvFileDrift(project.environmentVariables, fileVariables).added;
    auto copy = project;
    auto bytes = environmentBytes(copy.environmentVariables);
    std::size_t taken = 0;
    for (; taken < added.size(); ++taken) {
        const auto more = environmentBytes({added[taken]});
        if (bytes + more > maxEnvironmentBytes) break;
        bytes += more;
    }
    if (leftOut) *leftOut = static_cast<std::int64_t>(added.size() - taken);
    if (taken == 0) return 0;
    copy.environmentVariables.insert(copy.environmentVariables.end(), added.begin(),
                                     added.begin() + static_cast<std::ptrdiff_t>(taken));
    updateProject(std::move(copy));
    return static_cast<std::int64_t>(taken);
}

std::int64_t QMAppViewModel::strayEnvironmentLineCount(const QMProject& project) const {
    return strayLines(qm::projectfile::readUTF8(project.path / ".env", QMEnvFileWriter::readLimit).value_or(""), project);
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
