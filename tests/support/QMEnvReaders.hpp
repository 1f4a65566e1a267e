#pragma once

// How the readers of a project's .env read it, for tests that check what a
// write leaves there.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qmtest {

// What Vapor's own .env reader gives an app for each key of `text`.
std::map<std::string, std::string> vaporReadsEnv(const std::string& text);
// What a shell sourcing the folder's .env gives a program for `key`; none
// when it is unset.
std::optional<std::string> shellReadsEnv(const std::filesystem::path& folder, const std::string& key);

}  // namespace qmtest
