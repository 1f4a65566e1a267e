#pragma once

// The package's own name in a Package.swift: the string literal given as the
// `name:` argument of the manifest's one `Package(` initialiser. Comments,
// string literals (with their interpolations) and nested calls are read as
// Swift reads them, so a `name:` of a `.product(…)`, a `.target(…)` or a
// dependency, before or inside the initialiser, is never taken for it.
//
// A manifest where it can't be told for sure (no `Package(` call, more than
// one, a name that is not one plain literal, text that doesn't lex) has none.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace QMManifestName {

struct Literal {
    // The literal with its quotes (and a raw string's hashes) in the text.
    std::size_t begin = 0;
    std::size_t end = 0;
    // What the literal says.
    std::string value;
};

std::optional<Literal> find(std::string_view manifest);

// The manifest with the name's literal replaced by `literal` (written as it
// should stand in Swift, quotes included); none when the name can't be found
// for sure.
std::optional<std::string> replacing(std::string_view manifest, std::string_view literal);

}  // namespace QMManifestName
