#include "Views/Shared/QMSymbolIcon.hpp"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>

#include <map>

namespace {
struct Symbol {
    const char* theme;
    const char* glyph;  // drawn inside the stand-in
};

const std::map<QString, Symbol>& table() {
    static const std::map<QString, Symbol> symbols = {
        {"eye", {"view-visible", "\u25c9"}},
        {"externaldrive.trianglebadge.exclamationmark", {"drive-harddisk", "!"}},
        {"exclamationmark.triangle.fill", {"dialog-warning", "!"}},
        {"terminal", {"utilities-terminal", ">"}},
        {"bolt.horizontal.circle", {"system-run", "\u21af"}},
        {"arrow.uturn.left", {"edit-undo", "\u21a9"}},
        {"network.slash", {"network-offline", "\u2215"}},
        {"arrow.triangle.2.circlepath", {"view-refresh", "\u21bb"}},
        {"exclamationmark.shield", {"security-low", "!"}},
        {"tray.and.arrow.down", {"mail-receive", "\u2193"}},
        {"shippingbox", {"package-x-generic", "\u25a3"}},
        {"wrench.and.screwdriver", {"preferences-system", "\u2692"}},
        {"arrow.down.circle", {"software-update-available", "\u2193"}},
        {"sparkles", {"starred", "\u2726"}},
        {"antenna.radiowaves.left.and.right", {"network-wireless", "\u2301"}},
        {"square.and.arrow.up", {"document-send", "\u2191"}},
        {"stop.fill", {"media-playback-stop", "\u25a0"}},
        {"doc.on.doc", {"edit-copy", "\u2398"}},
        {"arrow.up.right.square", {"document-open-remote", "\u2197"}},
        {"exclamationmark.triangle", {"dialog-warning", "!"}},
        {"xmark", {"window-close", "\u2715"}},
        {"chevron.left", {"go-previous", "\u2039"}},
        {"chevron.right", {"go-next", "\u203a"}},
    };
    return symbols;
}
}  // namespace

QString qm::symbols::themeName(const QString& symbol) {
    auto it = table().find(symbol);
    return it == table().end() ? QString() : QString::fromUtf8(it->second.theme);
}

QPixmap qm::symbols::pixmap(const QString& symbol, const QColor& tint, int size, qreal devicePixelRatio) {
    QPixmap out(QSize(size, size) * devicePixelRatio);
    out.setDevicePixelRatio(devicePixelRatio);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    auto name = themeName(symbol);
    if (!name.isEmpty() && QIcon::hasThemeIcon(name)) {
        // Theme icons keep their own colours; the tint colours the stand-in only.
        QIcon::fromTheme(name).paint(&painter, QRect(0, 0, size, size));
        return out;
    }
    auto it = table().find(symbol);
    QString glyph = it == table().end() ? QStringLiteral("\u2022") : QString::fromUtf8(it->second.glyph);
    QRectF frame(0.5, 0.5, size - 1.0, size - 1.0);
    painter.setPen(QPen(tint, 1.2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame, size * 0.25, size * 0.25);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(qMax(6, int(size * 0.7)));
    painter.setFont(font);
    painter.setPen(tint);
    painter.drawText(frame, Qt::AlignCenter, glyph);
    return out;
}
