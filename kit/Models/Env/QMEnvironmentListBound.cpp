/*
 * Measures variables by writing each record through the protocol's own JSON writer, so the count
 * follows its escaping. Both counting methods go through recordBytes(), lending it one string to
 * reuse as a buffer for the whole list.
 */
#include "Models/Env/QMEnvironmentListBound.hpp"

namespace {

// One record as the protocol writes it, and the comma after it.
std::size_t recordBytes(const QMEnvironmentVariable& variable, std::string& text) {
    text.clear();
    qm::json::TextWriter writer(text);
    qm::json::writeValue(writer, variable, qm::json::socketContext);
    return text.size() + 1;
}

}  // namespace

std::size_t QMEnvironmentListBound::encodedBytes(const std::vector<QMEnvironmentVariable>& variables) {
    std::size_t bytes = 0;
    std::string text;
    for (const auto& variable : variables) bytes += recordBytes(variable, text);
    return bytes;
}

std::size_t QMEnvironmentListBound::countFitting(const std::vector<QMEnvironmentVariable>& variables,
                                                 std::size_t& bytes) {
    std::size_t taken = 0;
    std::string text;
    for (; taken < variables.size(); ++taken) {
        const auto more = recordBytes(variables[taken], text);
        // A total of exactly maxBytes still fits. The first record that does not fit ends the
        // count, even if a later one is smaller, so the result is always an unbroken run from the
        // start.
        if (bytes + more > maxBytes) break;
        bytes += more;
    }
    return taken;
}

std::string QMEnvironmentListBound::inWords() {
    return "a project\u2019s variables may take at most " + std::to_string(maxBytes / (1024 * 1024)) + " MB";
}
