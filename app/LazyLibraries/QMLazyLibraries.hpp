#pragma once

// The shared libraries the application's programs open on the first call of
// one of their functions rather than at start (QMLazyCurl.cpp, and on x86-64
// QMLazyTrampolines.cpp), for the checks that they stay so.

#include <string>
#include <vector>

namespace qm::lazy {

// Their names, as the loader knows them once loaded.
std::vector<std::string> libraries();

// Resolves every function defined in their place in its library (opening the
// libraries, calling nothing); answers the names that did not resolve.
std::vector<std::string> unresolved();

}  // namespace qm::lazy
