#include "Services/Projects/Servers/QMPortAllocator.hpp"
#include "Models/Env/QMEnvVarMerge.hpp"

#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"

int QMPortAllocator::nextAvailable(int preferred, const std::set<int>& excluding,
                                   const std::function<bool(int)>& isAvailable) {
    // Counting up from the preferred port first: the ports of projects made
    // with the same default follow each other (3000, 3001, …).
    if (preferred >= 1 && preferred <= 65535)
        for (int port = preferred; port <= 65535 && port - preferred <= rangeEnd - rangeStart; ++port)
            if (!excluding.count(port) && isAvailable(port)) return port;
    for (int port = rangeStart; port <= rangeEnd; ++port)
        if (!excluding.count(port) && isAvailable(port)) return port;
    int port = rangeEnd + 1;
    while (excluding.count(port)) ++port;
    return port;
}

std::pair<int, std::vector<QMEnvironmentVariable>> QMPortAllocator::registerProject(
    const std::filesystem::path& projectFolder, int preferredPort,
    const std::vector<QMEnvironmentVariable>& environmentVariables, const std::set<int>& excluding) {
    const int port = nextAvailable(preferredPort, excluding, QMPortScanner::isPortAvailable);
    auto updated = applying(port, environmentVariables);
    if (!updated) return {port, environmentVariables};
    std::error_code error;
    try {
        QMEnvFileWriter::write(*updated, environmentVariables, projectFolder, 3, error);
    } catch (const QMEnvironmentVariable::WriteError&) {
        // Another variable of the list cannot be written: .env stays as it was.
        error = std::make_error_code(std::errc::invalid_argument);
    }
    // Not written: the variables stay what .env holds; the port is still the
    // project's, and the file's drift shows the difference.
    if (error) return {port, environmentVariables};
    return {port, std::move(*updated)};
}

std::optional<std::vector<QMEnvironmentVariable>> QMPortAllocator::applying(
    int port, const std::vector<QMEnvironmentVariable>& variables) {
    // Each entry readers take (a PORT active twice: the first and the last).
    const std::string text = std::to_string(port);
    std::optional<std::vector<QMEnvironmentVariable>> copy;
    for (const auto index : qm::env::readIndices(variables, envKey)) {
        if (variables[index].value == text) continue;
        if (!copy) copy = variables;
        (*copy)[index].value = text;
    }
    return copy;
}
