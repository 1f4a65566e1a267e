#pragma once

// The default folder for new projects: ~/Quillmere (Projects in the state
// folder while the state is a scratch one). It is made once, on the first
// launch of a settings domain, and given the branded folder icon: the desktop's
// folder icon recoloured to the brand colour with the mark drawn on it. The
// icon is written into the folder as a hidden PNG and set as the folder's
// custom icon through `gio set … metadata::custom-icon` where gio exists.

#include <QColor>
#include <QImage>

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

class QMPreferenceStore;

struct QMProjectsFolder {
    static constexpr std::string_view createdKey = "qm.projectsFolderCreated";
    // The custom icon kept in the folder; its presence means the icon was set.
    static constexpr std::string_view iconFileName = ".quillmere-folder-icon.png";
    static constexpr std::array<int, 7> iconSizes{16, 32, 64, 128, 256, 512, 1024};
    // The size written as the folder's icon file.
    static constexpr int iconFileSize = 256;

    // The folder for this process (fixed at first use).
    static const std::filesystem::path& url();
    static std::filesystem::path location(bool scratch);

    // Creates the folder when missing and gives it the icon; an existing
    // folder gets the icon only when it has none. Throws
    // std::filesystem::filesystem_error when the folder cannot be made.
    static void ensureExists(const std::filesystem::path& folder);
    static void ensureExists();
    // Once per settings domain: creates the folder; later launches only
    // restore a missing icon and never make a deleted folder again.
    static void createOnFirstLaunch(QMPreferenceStore& defaults, const std::filesystem::path& folder);
    static void createOnFirstLaunch();

    // The branded icon in every size; sizes that cannot be made are left out.
    static std::vector<QImage> brandedFolderIcon();
    // One size of the branded icon drawn from `folderIcon`; none when the
    // icon cannot be recoloured.
    static std::optional<QImage> brandedRep(int side, const QImage& folderIcon, const QColor& target);
    // Recolours an image so that its reference pixel (side/2, 0.55 side)
    // takes the target's hue, and every pixel keeps its shading and alpha.
    // None when the reference pixel is grey or black. A pure function.
    static std::optional<QImage> remap(const QImage& image, const QColor& target);

    // Hue, saturation and brightness of components in 0…1, and back.
    static std::array<double, 3> toHSB(double r, double g, double b);
    static std::array<double, 3> toRGB(double h, double s, double v);

private:
    static QImage folderIconImage(int side);
    static void applyIcon(const std::filesystem::path& folder);
    static void applyIconIfMissing(const std::filesystem::path& folder);
};
