/*
 * Turns a desktop id into a program that can be started, and starts programs detached. find leads
 * the way: it locates the entry file, reads its Exec line, splits that into words, resolves the
 * first word to an executable and keeps the remaining words as leading arguments. A step that
 * fails ends the search with no application rather than an error. startDetached stands apart and
 * takes an absolute path, such as the one find returns.
 */
#include "Services/Launchers/QMDesktopApplications.hpp"

#include "Core/Files/QMAtomicFile.hpp"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace qm::desktop {
namespace {

// The user's own folder comes first, so an entry there wins over a system entry with the same id.
// A variable that is set but empty counts as unset.
std::vector<std::filesystem::path> applicationFolders() {
    std::vector<std::filesystem::path> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome)
        folders.emplace_back(std::filesystem::path(dataHome) / "applications");
    else if (const char* home = std::getenv("HOME"); home && *home)
        folders.emplace_back(std::filesystem::path(home) / ".local/share/applications");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string dirs = (dataDirs && *dataDirs) ? dataDirs : "/usr/local/share:/usr/share";
    std::stringstream stream(dirs);
    std::string dir;
    while (std::getline(stream, dir, ':'))
        if (!dir.empty()) folders.emplace_back(std::filesystem::path(dir) / "applications");
    return folders;
}

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// The value of `key` in the [Desktop Entry] group.
std::optional<std::string> entryValue(const std::string& text, const std::string& key) {
    std::stringstream stream(text);
    std::string line;
    bool inEntry = false;
    while (std::getline(stream, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Another group header switches matching off again, so an Exec key in a later group,
            // such as that of a desktop action, is not taken for the main one.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string name = line.substr(0, equals);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        // The name must match in full after trailing spaces are cut: "Exec = code" matches Exec
        // and gives "code", while "TryExec=code" does not.
        if (name != key) continue;
        std::string value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> entryFile(const std::string& desktopId) {
    // An id with a slash could name a file outside the applications folders, so it finds nothing.
    if (desktopId.empty() || desktopId.find('/') != std::string::npos) return std::nullopt;
    for (const auto& folder : applicationFolders()) {
        auto candidate = folder / (desktopId + ".desktop");
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return std::nullopt;
}

// Splits at spaces and tabs outside double quotes. The line "/opt/My App/run" --new %F, with its
// path in quotes, gives three words: the path with its space, --new and %F. A backslash is an
// escape only inside quotes, where the next character is taken as it is. When a quote is never
// closed, the rest of the line belongs to the last word.
std::vector<std::string> splitExec(const std::string& exec) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) {
                word += exec[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            // Opening a quote already starts a word, so an empty pair of quotes yields an empty
            // argument instead of vanishing.
            quoted = inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

std::optional<std::filesystem::path> findProgram(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.front() == '/') {
        if (isExecutableFile(name)) return std::filesystem::path(name);
        return std::nullopt;
    }
    // A relative path with a slash would depend on the current folder, so only bare names go on to
    // the PATH search.
    if (name.find('/') != std::string::npos) return std::nullopt;
    auto found = QStandardPaths::findExecutable(QString::fromStdString(name));
    if (found.isEmpty()) return std::nullopt;
    return std::filesystem::path(found.toStdString());
}

std::optional<Application> find(const std::string& desktopId) {
    auto file = entryFile(desktopId);
    if (!file) return std::nullopt;
    std::error_code error;
    // Reading is limited to 256 KiB; when no text comes back, the id counts as not found.
    auto text = qm::file::readBounded(*file, 256 * 1024, error);
    if (!text) return std::nullopt;
    auto exec = entryValue(*text, "Exec");
    if (!exec) return std::nullopt;
    auto words = splitExec(*exec);
    if (words.empty()) return std::nullopt;
    auto program = findProgram(words.front());
    if (!program) return std::nullopt;
    Application application{*program, {}};
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto& word = words[i];
        // Field codes stand for the files, the icon, the name and the entry;
        // the launcher passes the files itself and leaves the rest out.
        if (word.size() == 2 && word[0] == '%') continue;
        std::string unescaped;
        for (std::size_t j = 0; j < word.size(); ++j) {
            // A doubled percent sign inside a longer word becomes one: for "a%%b" the index steps
            // over the first sign and the second is appended, giving "a%b".
            if (word[j] == '%' && j + 1 < word.size() && word[j + 1] == '%') ++j;
            unescaped += word[j];
        }
        application.leadingArguments.push_back(unescaped);
    }
    return application;
}

bool startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::optional<std::filesystem::path>& workingDirectory,
                   const std::map<std::string, std::string>& environment) {
    // Refused here so that no PATH or current folder lookup decides what is run.
    if (!program.is_absolute()) return false;
    QProcess process;
    process.setProgram(QString::fromStdString(program.string()));
    QStringList list;
    for (const auto& argument : arguments) list << QString::fromStdString(argument);
    process.setArguments(list);
    if (workingDirectory) process.setWorkingDirectory(QString::fromStdString(workingDirectory->string()));
    if (!environment.empty()) {
        // Setting a process environment replaces the inherited one as a whole, so the additions go
        // onto a copy of this process's; a key present in both takes the given value.
        auto env = QProcessEnvironment::systemEnvironment();
        for (const auto& [key, value] : environment) env.insert(QString::fromStdString(key), QString::fromStdString(value));
        process.setProcessEnvironment(env);
    }
    // The detached program reads end of file at once instead of sharing this process's standard
    // input.
    process.setStandardInputFile(QProcess::nullDevice());
    return process.startDetached();
}

}  // namespace qm::desktop
