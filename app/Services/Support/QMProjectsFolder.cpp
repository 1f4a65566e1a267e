/*
 * Makes the projects folder and gives it an icon in the brand colour. At launch, control runs from
 * createOnFirstLaunch through ensureExists to applyIcon, which renders the images, picks one,
 * writes it into the folder and points gio at it. Each image starts in folderIconImage and is
 * recoloured by remap relative to one reference pixel before the mark is drawn on top. A failure
 * to render or write the icon is dropped, while a failure to create the folder is thrown by
 * ensureExists.
 */
#include "Services/Support/QMProjectsFolder.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMPreferenceStore.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Launchers/QMDesktopApplications.hpp"
#include "Services/Support/QMBrand.hpp"
#include "Services/Support/QMDefaults.hpp"

#include <QBuffer>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace fs = std::filesystem;

const fs::path& QMProjectsFolder::url() {
    static const fs::path folder = location(QMSupportDirectory::isScratch());
    return folder;
}

fs::path QMProjectsFolder::location(bool scratch) {
    if (scratch) return QMSupportDirectory::url() / "Projects";
    return qm::homeDirectory() / "Quillmere";
}

void QMProjectsFolder::ensureExists(const fs::path& folder) {
    std::error_code error;
    // The link itself is examined, not its target, so a dangling symbolic link counts as existing
    // and no folder is created in its place.
    if (fs::exists(fs::symlink_status(folder, error))) {
        applyIconIfMissing(folder);
        return;
    }
    fs::create_directories(folder);
    applyIcon(folder);
}

void QMProjectsFolder::ensureExists() { ensureExists(url()); }

void QMProjectsFolder::createOnFirstLaunch(QMPreferenceStore& defaults, const fs::path& folder) {
    if (defaults.boolForKey(std::string(createdKey))) {
        std::error_code error;
        if (fs::is_directory(folder, error)) applyIconIfMissing(folder);
        return;
    }
    // Set before the attempt, so the flag records that creation was tried, not that it succeeded.
    defaults.set(true, std::string(createdKey));
    try {
        ensureExists(folder);
    } catch (...) {
        // Not tried again at a later launch.
    }
}

void QMProjectsFolder::createOnFirstLaunch() { createOnFirstLaunch(QMDefaults::store(), url()); }

// MARK: - The icon

QImage QMProjectsFolder::folderIconImage(int side) {
    QIcon themed = QIcon::fromTheme("folder");
    if (!themed.isNull()) {
        QImage image = themed.pixmap(side, side).toImage();
        // A theme may hand back a pixmap smaller than asked for; scaling makes the image exactly
        // side by side.
        if (!image.isNull()) return image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // Without an icon theme: a plain blue folder of our own.
    QImage image(side, side, QImage::Format_RGBA8888_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const double s = side;
    QPainterPath tab;
    tab.addRoundedRect(QRectF(0.08 * s, 0.16 * s, 0.38 * s, 0.2 * s), 0.04 * s, 0.04 * s);
    painter.fillPath(tab, QColor(64, 140, 220));
    QPainterPath body;
    body.addRoundedRect(QRectF(0.06 * s, 0.24 * s, 0.88 * s, 0.62 * s), 0.06 * s, 0.06 * s);
    painter.fillPath(body, QColor(94, 170, 240));
    return image;
}

std::array<double, 3> QMProjectsFolder::toHSB(double r, double g, double b) {
    const double maxC = std::max({r, g, b}), minC = std::min({r, g, b}), delta = maxC - minC;
    double hue = 0;
    // Grey has no spread between its components: its hue stays 0 and the division by delta is
    // avoided.
    if (delta > 0) {
        if (maxC == r)
            hue = std::fmod((g - b) / delta, 6.0);
        else if (maxC == g)
            hue = (b - r) / delta + 2;
        else
            hue = (r - g) / delta + 4;
        hue /= 6;
        // Reds leaning to blue come out negative: (1, 0, 0.5) gives -0.5 / 6 = -0.083, which wraps
        // to 0.917.
        if (hue < 0) hue += 1;
    }
    const double saturation = maxC > 0 ? delta / maxC : 0;
    return {hue, saturation, maxC};
}

std::array<double, 3> QMProjectsFolder::toRGB(double h, double s, double v) {
    const double h6 = h * 6;
    // The remainder brings a hue of exactly 1 back to sector 0, the same red as hue 0.
    const int sector = static_cast<int>(h6) % 6;
    const double f = h6 - std::floor(h6);
    // For h 0.25 with s and v at 1, h6 is 1.5: sector 1, f 0.5, p 0 and q 0.5, so the result is
    // (0.5, 1, 0).
    const double p = v * (1 - s), q = v * (1 - f * s), t = v * (1 - (1 - f) * s);
    switch (sector) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
    }
}

std::optional<QImage> QMProjectsFolder::remap(const QImage& source, const QColor& target) {
    if (source.isNull()) return std::nullopt;
    QImage image = source.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const int side = image.width();
    // In a 256-pixel square this is the pixel at x 128, y 140.
    const int referenceX = side / 2, referenceY = static_cast<int>(image.height() * 0.55);
    if (referenceX >= image.width() || referenceY >= image.height()) return std::nullopt;
    const uchar* ref = image.constScanLine(referenceY) + referenceX * 4;
    const double refAlpha = ref[3] / 255.0;
    if (refAlpha <= 0) return std::nullopt;
    // The stored components are premultiplied, so alpha is divided out first: a byte of 64 under
    // alpha 128 stands for a component of 0.5.
    const auto [hr, sr, br] = toHSB(ref[0] / 255.0 / refAlpha, ref[1] / 255.0 / refAlpha, ref[2] / 255.0 / refAlpha);
    const auto [ht, st, bt] = toHSB(target.redF(), target.greenF(), target.blueF());
    // Both values are divisors in the loop below, so neither may be zero.
    if (!(sr > 0) || !(br > 0)) return std::nullopt;

    auto byte = [](double value) { return static_cast<uchar>(std::clamp(value, 0.0, 255.0)); };
    for (int y = 0; y < image.height(); ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            uchar* pixel = row + x * 4;
            const double a = pixel[3] / 255.0;
            // A fully transparent pixel has no colour to shift, and its alpha would be a zero
            // divisor.
            if (a == 0) continue;
            const auto [h, s, v] = toHSB(pixel[0] / 255.0 / a, pixel[1] / 255.0 / a, pixel[2] / 255.0 / a);
            // The pixel keeps its hue distance from the reference. With reference 0.58 and target
            // 0.04, a hue of 0.60 becomes 0.06, and 0.50 becomes -0.04, which wraps to 0.96.
            double hue = std::fmod(ht - hr + h, 1.0);
            if (hue < 0) hue += 1;
            // Saturation and brightness scale by the ratio of target to reference, capped at 1:
            // with reference brightness 0.8 and target 1, a pixel at 0.9 would reach 1.125 and is
            // held at 1.
            const auto [r, g, b] = toRGB(hue, std::min(s * st / sr, 1.0), std::min(v * bt / br, 1.0));
            // Alpha is multiplied back in for the premultiplied format; the alpha byte itself is
            // left unchanged.
            pixel[0] = byte(a * r * 255);
            pixel[1] = byte(a * g * 255);
            pixel[2] = byte(a * b * 255);
        }
    }
    return image;
}

std::optional<QImage> QMProjectsFolder::brandedRep(int side, const QImage& folderIcon, const QColor& target) {
    QImage bitmap(side, side, QImage::Format_RGBA8888_Premultiplied);
    if (bitmap.isNull()) return std::nullopt;
    bitmap.fill(Qt::transparent);
    {
        // The inner block ends the painter before remap reads the bitmap; the one below ends its
        // painter before the image is returned.
        QPainter painter(&bitmap);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(QRectF(0, 0, side, side), folderIcon);
    }
    auto recoloured = remap(bitmap, target);
    if (!recoloured) return std::nullopt;
    {
        QPainter painter(&*recoloured);
        // At side 256 the mark is 87.04 wide, with its left edge at 84.48 and its top at 256 -
        // (112.64 + 43.52) = 99.84.
        const double m = 0.34 * side;
        // Centred across, its centre at 44 % of the height from the bottom.
        const QRectF square((side - m) * 0.5, side - (0.44 * side + m * 0.5), m, m);
        QMBrand::drawMark(painter, square, Qt::white, std::nullopt,
                          side <= 32 ? QMBrand::MarkVariant::small : QMBrand::MarkVariant::standard);
    }
    return recoloured;
}

std::vector<QImage> QMProjectsFolder::brandedFolderIcon() {
    std::vector<QImage> images;
    for (int side : iconSizes)
        if (auto image = brandedRep(side, folderIconImage(side), QMBrand::markEmber())) images.push_back(*image);
    return images;
}

void QMProjectsFolder::applyIcon(const fs::path& folder) {
    QImage chosen;
    for (const auto& image : brandedFolderIcon())
        if (image.width() == iconFileSize) chosen = image;
    // Still null when the one size wanted could not be made; nothing is written then, so
    // applyIconIfMissing tries again when next called.
    if (chosen.isNull()) return;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!chosen.save(&buffer, "PNG")) return;
    const auto file = folder / std::string(iconFileName);
    try {
        // The length is passed explicitly because PNG data contains zero bytes.
        qm::file::writeAtomically(file, std::string_view(png.constData(), static_cast<std::size_t>(png.size())));
    } catch (...) {
        return;
    }
    // File managers of GNOME and its relatives read this attribute; without
    // gio the icon file simply stays unused.
    if (auto gio = qm::desktop::findProgram("gio")) {
        // The attribute takes a URI, so special characters are percent-encoded: a space in the
        // path becomes %20.
        auto uri = QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(QUrl::FullyEncoded).toStdString();
        qm::desktop::startDetached(*gio, {"set", folder.string(), "metadata::custom-icon", uri});
    }
}

void QMProjectsFolder::applyIconIfMissing(const fs::path& folder) {
    std::error_code error;
    if (fs::exists(folder / std::string(iconFileName), error)) return;
    applyIcon(folder);
}
