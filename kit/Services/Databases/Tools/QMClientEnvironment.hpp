#pragma once

// The environment every program of the engines starts with: the servers and
// their set-up, the administration's statements, the window's queries, dumps,
// restores and the checks around them. Nothing of this program's own
// environment reaches them: a login shell set up for a database elsewhere
// exports PGSSLMODE, PGSERVICE, PGTARGETSESSIONATTRS, PGOPTIONS, MYSQL_HOST,
// ... which would change where and how a client connects (with the secret it
// carries) or what a server does. They get only what is set here.

#include "Core/Process/QMChildProcess.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qm::client {

// The search path the engines' scripts find the system's programs on.
inline constexpr const char* searchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A fixed PATH, this user's HOME (where libpq finds the user's own password
// file) and a locale that reads UTF-8, with `extra` set over them.
std::map<std::string, std::string> cleanEnvironment(std::map<std::string, std::string> extra = {});

// Makes the options start their program with `cleanEnvironment` of what they
// set, and nothing inherited.
void isolate(QMChildProcess::Options& options);

// A program that ends with the thread that starts it (the kernel's
// parent-death signal, set by setpriv right before the program starts): a
// backup or restore whose process is killed leaves no client running. The
// program and arguments to start instead; unchanged where setpriv is missing.
std::pair<std::filesystem::path, std::vector<std::string>> endingWithCaller(std::filesystem::path program,
                                                                            std::vector<std::string> arguments);

}  // namespace qm::client
