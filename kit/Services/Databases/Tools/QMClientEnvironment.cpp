/*
 * Builds the environment and the command that the engines' programs are started with. The
 * environment is made from fixed values and the caller's additions, not from a copy of this
 * process's own.
 */
#include "Services/Databases/Tools/QMClientEnvironment.hpp"

#include <cstdlib>

namespace qm::client {

std::map<std::string, std::string> cleanEnvironment(std::map<std::string, std::string> extra) {
    // Later steps override earlier ones, so a caller's PATH, LC_ALL or HOME wins over these.
    std::map<std::string, std::string> environment{{"PATH", searchPath}, {"LC_ALL", "C.UTF-8"}};
    // An unset or empty HOME is left out rather than passed on empty.
    if (const char* home = std::getenv("HOME"); home && *home) environment["HOME"] = home;
    for (auto& [key, value] : extra) environment[key] = std::move(value);
    return environment;
}

void isolate(QMChildProcess::Options& options) {
    options.environment = cleanEnvironment(std::move(options.environment));
    options.inheritsEnvironment = false;
}

std::pair<std::filesystem::path, std::vector<std::string>> endingWithCaller(std::filesystem::path program,
                                                                            std::vector<std::string> arguments) {
    static const std::filesystem::path setpriv = "/usr/bin/setpriv";
    std::error_code error;
    if (!std::filesystem::exists(setpriv, error)) return {std::move(program), std::move(arguments)};
    // The "--" ends setpriv's own options, so psql -h x runs as setpriv --pdeathsig TERM -- psql
    // -h x and -h reaches psql.
    std::vector<std::string> wrapped{"--pdeathsig", "TERM", "--", program.string()};
    wrapped.insert(wrapped.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
    return {setpriv, std::move(wrapped)};
}

}  // namespace qm::client
