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
    // Works in tenths of a megabyte, adding half a divisor to round to the nearest. 1,572,864
    // bytes give 15 tenths, "1.5 MB"; exactly one megabyte gives 10, and the zero tenth is dropped
    // for "1 MB". Anything up to 52,428 bytes shows as "0 MB".
    const auto tenths = (bytes * 10 + 512 * 1024) / (1024 * 1024);
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " MB";
}

}  // namespace

QMAppViewModel::EnvironmentReading QMAppViewModel::readEnvironment(const QMProject& project) {
    EnvironmentReading reading;
    // One read serves both the drift and the stray count, so the two describe the same contents.
    // Without text, the drift is taken against an empty list.
    const auto text = qm::projectfile::readBytes(project.path / ".env", QMEnvFileWriter::readLimit);
    reading.drift = QMEnvFileDrift(project.environmentVariables,
                                   text ? QMEnvironmentVariable::parse(*text) : std::vector<QMEnvironmentVariable>{});
    reading.strayLineCount = strayLines(text.value_or(""), project);
    std::error_code ignored;
    // Asked separately from the read, so a file that exists but gave no text is still reported as
    // present. The error_code overload returns false on failure instead of throwing.
    reading.hasEnvFile = std::filesystem::exists(project.path / ".env", ignored);
    return reading;
}

// A list over the limit still passes when it is no larger than the one before, so an oversized
// project can be trimmed in steps. At 100 bytes over, a change to 50 over passes and one to 101
// over throws. With a null before, just the limit counts.
void QMAppViewModel::requireEnvironmentFits(const std::vector<QMEnvironmentVariable>& variables,
                                            const std::vector<QMEnvironmentVariable>* before) {
    const auto bytes = environmentBytes(variables);
    if (bytes <= maxEnvironmentBytes || (before && bytes <= environmentBytes(*before))) return;
    throw std::runtime_error("The variables would take " + megabytes(bytes) + ", more than the " +
                             megabytes(maxEnvironmentBytes) + " a project\u2019s variables may take. Nothing was changed.");
}

namespace {

// The record's list against .env, or nothing when .env holds more than is
// read of it.
std::optional<QMEnvFileDrift> fileDrift(const QMProject& project) {
    const auto file = project.path / ".env";
    std::error_code sizeError;
    const auto fileBytes = std::filesystem::file_size(file, sizeError);
    // Checked ahead of the read so that too large can be told from absent. A file exactly at the
    // limit is still read, and one whose size can't be had goes on and compares as empty if it
    // yields no text.
    if (!sizeError && fileBytes > QMEnvFileWriter::readLimit) return std::nullopt;
    const auto text = qm::projectfile::readBytes(file, QMEnvFileWriter::readLimit);
    return QMEnvFileDrift(project.environmentVariables,
                          text ? QMEnvironmentVariable::parse(*text) : std::vector<QMEnvironmentVariable>{});
}

}  // namespace

// Works out which new variables can be taken from the file, without changing the project;
// storeEnvironment applies the result. Values that differ between file and record are left as they
// are.
QMAppViewModel::EnvironmentChange QMAppViewModel::readEnvironmentImport(const QMProject& project) {
    EnvironmentChange change;
    auto drift = fileDrift(project);
    change.tooLarge = !drift;
    if (!drift) return change;
    auto& added = drift->added;
    auto bytes = environmentBytes(project.environmentVariables);
    // Counting starts from the bytes the stored variables already use. If five are new and three
    // fit, the first three are taken and leftOut is 2.
    const auto taken = QMEnvironmentListBound::countFitting(added, bytes);
    change.taken = static_cast<std::int64_t>(taken);
    change.leftOut = static_cast<std::int64_t>(added.size() - taken);
    if (taken == 0) {
        // The summary is filled in just when the file has nothing new. If new variables exist but
        // none fit, leftOut tells that instead.
        if (change.leftOut == 0) change.changedSummary = drift->changedSummary();
        return change;
    }
    auto variables = project.environmentVariables;
    // Moves the taken entries out of the drift, which is local and not read again.
    variables.insert(variables.end(), std::make_move_iterator(added.begin()),
                     std::make_move_iterator(added.begin() + static_cast<std::ptrdiff_t>(taken)));
    change.variables = std::move(variables);
    return change;
}

// All or nothing, unlike the import: changed and new variables go in together, or the whole update
// is refused.
QMAppViewModel::EnvironmentChange QMAppViewModel::readEnvironmentUpdate(const QMProject& project) {
    EnvironmentChange change;
    auto drift = fileDrift(project);
    change.tooLarge = !drift;
    if (!drift || drift->isEmpty()) return change;
    auto updated = drift->applied(project.environmentVariables, true);
    try {
        // With no earlier list passed, a result over the limit is refused even if it is smaller
        // than what is stored. The exception becomes text in refusal, so the caller gets a result
        // to show.
        requireEnvironmentFits(updated, nullptr);
    } catch (const std::exception& error) {
        change.refusal = error.what();
        return change;
    }
    change.taken = static_cast<std::int64_t>(drift->changed.size() + drift->added.size());
    change.variables = std::move(updated);
    return change;
}

// Uses the change up: its variables are moved out and reset, so a second call with the same change
// stores nothing and returns false.
bool QMAppViewModel::storeEnvironment(QMProject project, EnvironmentChange& change) {
    if (!change.variables) return false;
    project.environmentVariables = std::move(*change.variables);
    change.variables.reset();
    updateProject(std::move(project));
    return true;
}

std::int64_t QMAppViewModel::importEnvironment(const QMProject& project, std::int64_t* leftOut) {
    auto change = readEnvironmentImport(project);
    // Set before storing, so the caller learns what didn't fit even when nothing was taken and the
    // result is 0.
    if (leftOut) *leftOut = change.leftOut;
    return storeEnvironment(project, change) ? change.taken : 0;
}

std::int64_t QMAppViewModel::strayEnvironmentLineCount(const QMProject& project) const {
    // A .env that yields no text counts as empty, leaving just the lines in stored comments.
    return strayLines(qm::projectfile::readBytes(project.path / ".env", QMEnvFileWriter::readLimit).value_or(""), project);
}

std::int64_t QMAppViewModel::removeStrayEnvironmentLines(const QMProject& project) {
    // Counted before the owner check, so an observer with nothing to remove gets 0, and before the
    // rewrite, since the lines are gone afterwards.
    auto count = strayEnvironmentLineCount(project);
    if (count < 1) return 0;
    // Rewriting .env is a change an observer refuses.
    requireOwnerForChanges();
    // A .env that can't be written is said, never counted as cleaned.
    const auto refuse = [&](const std::error_code& error) {
        throw std::runtime_error("Couldn't write " + (project.path / ".env").string() + ": " + error.message());
    };
    std::error_code error;
    QMEnvFileWriter::removeKeylessLines(project.path, 3, error);
    if (error) refuse(error);
    // Read again after the keyless lines are removed, so the comments filled in below come from
    // the cleaned file.
    auto fileVariables = QMProjectDetector{}.environmentVariables(project.path);
    using Preference = QMEnvironmentVariable::CommentPreference;
    auto cleaned = QMEnvironmentVariable::fillingComments(project.environmentVariables, fileVariables, Preference::other);
    // Dropping the record's comments first means that any comment in previous comes from the file,
    // not from the record. The write below is given both lists to compare.
    auto uncommented = cleaned;
    for (auto& variable : uncommented) variable.comment.reset();
    auto previous = QMEnvironmentVariable::fillingComments(uncommented, fileVariables, Preference::other);
    QMEnvFileWriter::write(cleaned, previous, project.path, 3, error);
    if (error) refuse(error);
    // The record is updated after both writes have succeeded. If the second one fails, the
    // exception leaves the record as it was, though the file has already lost its keyless lines.
    auto copy = project;
    copy.environmentVariables = std::move(cleaned);
    updateProject(std::move(copy));
    return count;
}
