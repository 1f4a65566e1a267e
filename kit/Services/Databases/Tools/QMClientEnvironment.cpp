#include "Services/Databases/Tools/QMClientEnvironment.hpp"

#include <cstdlib>

namespace qm::client {

std::map<std::string, std::string> cleanEnvironment(std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> environment{{"PATH", searchPath}, {"LC_ALL", "C.UTF-8"}};
    if (const char* home = std::getenv("HOME"); home && *home) environment["HOME"] = home;
    for (auto& [key, value] : extra) environment[key] = std::move(value);
    return environment;
}

void isolate(QMChildProcess::Options& options) {
    options.environment = cleanEnvironment(std::move(options.environment));
    options.inheritsEnvironment = false;
}

}  // namespace qm::client
