#pragma once

// The environment every program of the engines starts with: the servers and
// their set-up, the administration's statements, the window's queries, dumps,
// restores and the checks around them. Nothing of this program's own
// environment reaches them: a login shell set up for a database elsewhere
// exports PGSSLMODE, PGSERVICE, PGTARGETSESSIONATTRS, PGOPTIONS, MYSQL_HOST,
// ... which would change where and how a client connects (with the secret it
// carries) or what a server does. They get only what is set here.

#include "Core/Process/QMChildProcess.hpp"

#include <map>
#include <string>

namespace qm::client {

// The search path the engines' scripts find the system's programs on.
inline constexpr const char* searchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A fixed PATH, this user's HOME (where libpq finds the user's own password
// file) and a locale that reads UTF-8, with `extra` set over them.
std::map<std::string, std::string> cleanEnvironment(std::map<std::string, std::string> extra = {});

// Makes the options start their program with `cleanEnvironment` of what they
// set, and nothing inherited.
void isolate(QMChildProcess::Options& options);

}  // namespace qm::client
