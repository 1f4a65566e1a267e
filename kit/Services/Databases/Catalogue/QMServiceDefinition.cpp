/*
 * Reads and writes the engine catalogue as JSON and finds the copy that belongs to the running
 * program. bundled passes the path from resourceURL to load, which reads the file within a size
 * limit and hands its text to decode, where each entry goes through the Coder below. decode throws
 * on bad text, while load answers none instead.
 */
#include "Services/Databases/Catalogue/QMServiceDefinition.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Text/QMText.hpp"

#include <boost/url/parse.hpp>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>

namespace {

// A catalogue is a small document; anything larger is not one.
constexpr std::size_t kManifestLimit = 4u * 1024 * 1024;

}  // namespace

QMServiceDefinition qm::json::Coder<QMServiceDefinition>::decode(const Json& j, const Context& ctx) {
    QMServiceDefinition value;
    decodeFields(j, value, ctx);
    // The check holds for linked entries too, although their install does not use the address. An
    // empty text, a bare path without a scheme or an address with a fragment is refused.
    if (!boost::urls::parse_absolute_uri(value.downloadURL))
        throw DecodingError(DecodingError::Kind::dataCorrupted, "Invalid URL string.", "downloadURL");
    return value;
}

std::string QMServiceDefinition::displayVersion() const {
    return std::string(qm::displayName(type)) + " " + version;
}

std::string QMServiceDefinition::formattedSize() const { return qm::text::byteCount(compressedSize); }

QMServiceManifest QMServiceManifest::decode(std::string_view text) {
    return qm::json::Coder<QMServiceManifest>::decode(qm::json::parse(text), qm::json::socketContext);
}

std::string QMServiceManifest::encoded() const {
    return qm::json::dumpConfig(qm::json::Coder<QMServiceManifest>::encode(*this, qm::json::configContext));
}

std::filesystem::path QMServiceManifest::resourceURL() {
    std::error_code error;
    // A program at /usr/bin/x gives /usr/share/quillmere/service-manifest.json. When the link
    // cannot be read, the fallback folder leads to that same path.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto base = error ? std::filesystem::path("/usr/bin") : program.parent_path();
    return base.parent_path() / "share" / "quillmere" / "service-manifest.json";
}

std::optional<QMServiceManifest> QMServiceManifest::load(const std::filesystem::path& file) {
    std::error_code error;
    const auto text = qm::file::readBounded(file, kManifestLimit, error);
    if (!text) return std::nullopt;
    try {
        auto manifest = decode(*text);
        if (manifest.services.empty()) return std::nullopt;
        return manifest;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<QMServiceManifest> QMServiceManifest::bundled() { return load(resourceURL()); }
