/*
 * Decides which settings suite a process uses and opens its store once. The identifier set by the
 * application, or the fallback, is the base name, and a scratch state folder adds a suffix made
 * from its own name. The first store() call fixes the choice: a later change of identifier or
 * folder alters what effectiveSuiteName() answers, but not the store already open.
 */
#include "Services/Support/QMDefaults.hpp"

#include "Services/Support/QMSettingsSuite.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/Text/QMText.hpp"

#include <memory>
#include <mutex>

namespace fs = std::filesystem;

namespace {
std::mutex bundleMutex;
std::optional<std::string> bundleIdentifier;
}  // namespace

void QMDefaults::setMainBundleIdentifier(std::optional<std::string> identifier) {
    std::lock_guard guard(bundleMutex);
    bundleIdentifier = std::move(identifier);
}

std::optional<std::string> QMDefaults::mainBundleIdentifier() {
    std::lock_guard guard(bundleMutex);
    return bundleIdentifier;
}

std::string QMDefaults::sanitized(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        auto sc = qm::text::decodeScalar(name, i);
        // Works on whole scalars, so a valid multi-byte symbol becomes one "-", not one per byte.
        if (sc.valid && (qm::text::isAlphanumeric(sc.value) || sc.value == '-' || sc.value == '_'))
            out.append(name.substr(i, sc.length));
        else
            out.push_back('-');
        i += sc.length;
    }
    return out;
}

std::optional<std::string> QMDefaults::suiteName() {
    if (!QMSupportDirectory::isScratch()) return std::nullopt;
    std::string base = mainBundleIdentifier().value_or(std::string(fallbackBundleIdentifier));
    // The folder's own name, also when the path ends in a separator.
    fs::path folder = QMSupportDirectory::url();
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // With the fallback identifier and the folder "/tmp/my state/", the result is
    // "app.glimra.Quillmere.my-state".
    return base + "." + sanitized(fs::path(text).filename().string());
}

std::string QMDefaults::effectiveSuiteName() {
    if (auto scratch = suiteName()) return *scratch;
    return mainBundleIdentifier().value_or(std::string(fallbackBundleIdentifier));
}

QMPreferenceStore& QMDefaults::store() {
    static std::unique_ptr<QMSettingsSuite> suite;
    static std::once_flag once;
    std::call_once(once, [] { suite = std::make_unique<QMSettingsSuite>(QMSettingsSuite::fileForSuite(effectiveSuiteName())); });
    return *suite;
}
