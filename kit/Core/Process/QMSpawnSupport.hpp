#pragma once

// Small pieces shared by everything that starts a program with posix_spawn.

#include <spawn.h>

#include <map>
#include <string>
#include <vector>

namespace qm::spawn {

// The posix_spawn attributes and file actions, freed on every path.
struct Setup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    Setup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~Setup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;
};

// This process's environment with the given entries laid over it.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra);

// The argv/envp form of a list of texts (they must outlive the result).
std::vector<char*> pointers(std::vector<std::string>& strings);

}  // namespace qm::spawn
