#pragma once

// The two texts that a new project's branded error pages are made of: the
// source of its ErrorPageMiddleware.swift and the Leaf page of one error.

#include <string>
#include <string_view>

namespace QMErrorPageSupport {

// The whole ErrorPageMiddleware.swift of a new project (3,682 bytes, no final
// line feed).
extern const std::string_view middlewareSource;

// One standalone HTML page; the three texts are inserted as they are (they may
// be Leaf expressions such as #(code)).
std::string standaloneErrorLeaf(std::string_view codeLabel, std::string_view title, std::string_view message);

}  // namespace QMErrorPageSupport
