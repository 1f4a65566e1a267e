/*
 * Reads the marker file of a project folder and words the refusal to publish it. Presence alone
 * blocks: a damaged marker comes back as an empty value, and just a missing one as none.
 */
#include "Services/Hosting/Publish/QMPlatformMarker.hpp"

#include "Core/Files/QMProjectFileIO.hpp"
#include "Core/Text/QMText.hpp"

#include <nlohmann/json.hpp>


namespace {

// The marker is a few lines; anything longer is not one we read.
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

std::optional<std::string> trimmedMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    std::string text(qm::text::trimWhitespace(it->get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<QMPlatformMarker> QMPlatformMarker::read(const std::filesystem::path& projectDirectory) {
    auto path = projectDirectory / relativePath;
    std::error_code ec;
    // symlink_status doesn't follow links, so a marker that is a link to nothing still counts as
    // present.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
    auto data = qm::projectfile::readBytes(path, kMaxMarkerBytes);
    if (!data) return QMPlatformMarker{};
    auto json = nlohmann::json::parse(*data, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return QMPlatformMarker{};
    // Must come before trimmedMember, whose get_ref throws on a value that isn't a string.
    for (const char* key : {"role", "deployedBy"}) {
        auto it = json.find(key);
        if (it != json.end() && !it->is_null() && !it->is_string()) return QMPlatformMarker{};
    }
    return QMPlatformMarker{trimmedMember(json, "role"), trimmedMember(json, "deployedBy")};
}

std::string QMPlatformMarker::publishBlockedMessage() const {
    // With role "billing" and no deployer: "This is Nimbrost’s billing — it deploys another way,
    // not from Quillmere."
    std::string first = role ? "This is Nimbrost\u2019s " + *role : "This project is part of Nimbrost\u2019s platform";
    std::string second = deployedBy ? "it deploys from " + *deployedBy : "it deploys another way";
    return first + " \u2014 " + second + ", not from Quillmere. Publishing it here would start a second copy.";
}
