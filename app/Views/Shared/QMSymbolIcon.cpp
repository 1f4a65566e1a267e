/*
 * Draws a named symbol as a square pixmap in a given tint, size and pixel ratio. pixmap looks in a
 * shared cache first and calls drawn on a miss. drawn tries, in order, the icon theme's picture, a
 * hand-drawn shape for some symbols, and last a rounded box holding a glyph, so a name missing
 * from the table still yields a picture. The table of theme names and glyphs feeds both the first
 * and the last of these steps. The cache has no lock, so calls belong on the GUI thread, as
 * QPixmap work does anyway.
 */
#include "Views/Shared/QMSymbolIcon.hpp"

#include <QHash>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <map>

namespace {
// Either text may be empty. An empty theme name sends the symbol straight to the drawn forms; an
// empty glyph is fine only for a symbol that has its own shape in drawn, such as star.fill,
// because the shape returns before the glyph is read.
struct Symbol {
    const char* theme;
    const char* glyph;  // drawn inside the stand-in
};

// Built on the first call and kept from then on. Keys must be unique, as the map keeps just one of
// two entries with the same key.
const std::map<QString, Symbol>& table() {
    static const std::map<QString, Symbol> symbols = {
        {"eye", {"view-visible", "\u25c9"}},
        // The tray panel's header, rows and menus.
        {"macwindow", {"window-new", "\u25a2"}},
        {"ellipsis.circle", {"open-menu", "\u22ef"}},
        {"gearshape", {"preferences-system", "\u2699"}},
        {"power", {"system-shutdown", "\u23fb"}},
        {"chevron.up", {"go-up", "\u02c4"}},
        {"chevron.down", {"go-down", "\u02c5"}},
        {"star", {"non-starred", "\u2606"}},
        {"star.slash", {"non-starred", "\u2606"}},
        {"safari", {"web-browser", "\u25ce"}},
        {"externaldrive.trianglebadge.exclamationmark", {"drive-harddisk", "!"}},
        {"exclamationmark.triangle.fill", {"dialog-warning", "!"}},
        {"cylinder.fill", {"server-database", "\u26c1"}},
        {"arrow.clockwise", {"view-refresh", "\u21bb"}},
        {"tablecells", {"x-office-spreadsheet", "\u2637"}},
        {"exclamationmark.triangle", {"dialog-warning", "!"}},
        {"checkmark.circle", {"emblem-ok", "\u2713"}},
        {"sidebar.left", {"view-split-left-right", "\u2590"}},
        {"externaldrive.badge.timemachine", {"drive-harddisk", "\u21ba"}},
        {"externaldrive", {"drive-harddisk", "\u25ad"}},
        {"doc.zipper", {"package-x-generic", "\u2261"}},
        {"folder", {"folder", "\u25a4"}},
        {"trash", {"user-trash", "\u2715"}},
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
        {"xmark", {"window-close", "\u2715"}},
        {"chevron.left", {"go-previous", "\u2039"}},
        {"chevron.right", {"go-next", "\u203a"}},
        {"plus", {"list-add", "+"}},
        {"plus.square", {"document-new", "+"}},
        {"folder.badge.plus", {"folder-new", "+"}},
        {"folder.fill", {"folder", ""}},
        {"star.fill", {"starred", ""}},
        {"arrow.up.circle.fill", {"software-update-available", ""}},
        {"square.stack.3d.up", {"server-database", "\u2261"}},
        {"globe", {"applications-internet", "\u25ce"}},
        {"envelope", {"mail-unread", "\u2709"}},
        {"envelope.open", {"mail-read", "\u2709"}},
        {"tray", {"mail-folder-inbox", "\u2335"}},
        {"paperclip", {"mail-attachment", "\u2398"}},
        {"doc", {"text-x-generic", "\u2261"}},
        {"nosign", {"action-unavailable", "\u2298"}},
        {"arrow.up.forward.app", {"go-up", "\u2197"}},
        {"testtube.2", {"applications-science", "\u2697"}},
        {"play.fill", {"media-playback-start", "\u25b6"}},
        {"checkmark.circle.fill", {"emblem-ok", "\u2713"}},
        {"arrow.right", {"go-next", "\u2192"}},
        {"cylinder", {"server-database", "\u26c1"}},
        {"cylinder.split.1x2", {"server-database", "\u2261"}},
        {"bolt.horizontal", {"system-run", "\u21af"}},
        {"key", {"dialog-password", "\u26bf"}},
        {"info.circle", {"dialog-information", "i"}},
        {"lock.shield", {"security-medium", "\u26bf"}},
        {"gearshape.fill", {"preferences-system", "\u2699"}},
        {"list.bullet", {"view-list-text", "\u2261"}},
        {"list.bullet.rectangle", {"view-list-details", "\u2630"}},
        {"square.and.arrow.down", {"document-import", "\u2193"}},
        {"doc.text", {"text-x-generic", "\u2263"}},
        {"line.3.horizontal", {"", "\u2261"}},
        {"text.bubble", {"", "\u201c"}},
        {"text.bubble.fill", {"", "\u201c"}},
        {"minus.circle", {"list-remove", "\u2212"}},
        {"info.circle.fill", {"dialog-information", "i"}},
        {"wand.and.stars", {"tools-wizard", "\u2728"}},
        {"arrow.triangle.branch", {"", "\u2442"}},
    };
    return symbols;
}
}  // namespace

// The answer is empty both for an unknown symbol and for one listed without a theme name; drawn
// skips the theme lookup in either case.
QString qm::symbols::themeName(const QString& symbol) {
    auto it = table().find(symbol);
    return it == table().end() ? QString() : QString::fromUtf8(it->second.theme);
}

namespace {
QPixmap drawn(const QString& symbol, const QColor& tint, int size, qreal devicePixelRatio);
}  // namespace

QPixmap qm::symbols::pixmap(const QString& symbol, const QColor& tint, int size, qreal devicePixelRatio) {
    // Rows draw the same few symbols over and over: each is drawn once. The
    // cache is never destroyed: pixmaps freed at program exit, after the
    // application object has gone, can crash.
    static auto& cache = *new QHash<QString, QPixmap>();
    // Everything the caller can vary must be part of the key, or one caller would get another's
    // picture. Opaque black trash at size 16 and ratio 2 gives "trash|ff000000|16|2"; the colour
    // includes its alpha, so a faded tint has an entry of its own.
    const auto key = symbol + QLatin1Char('|') + QString::number(tint.rgba(), 16) + QLatin1Char('|') +
                     QString::number(size) + QLatin1Char('|') + QString::number(devicePixelRatio);
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    // Keeps the cache bounded: the insert below can bring it to 513 entries, and the next miss
    // empties it and starts again from one. Pixmaps already handed out stay valid, because QPixmap
    // copies share their data by reference count.
    if (cache.size() > 512) cache.clear();
    auto made = drawn(symbol, tint, size, devicePixelRatio);
    cache.insert(key, made);
    return made;
}

namespace {
QPixmap drawn(const QString& symbol, const QColor& tint, int size, qreal devicePixelRatio) {
    using qm::symbols::themeName;
    // The pixmap is allocated in device pixels, so size 16 at ratio 1.5 is 24 pixels wide. Setting
    // the ratio before the painter starts lets all the drawing below use logical coordinates from
    // 0 to size.
    QPixmap out(QSize(size, size) * devicePixelRatio);
    out.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's contents are undefined, so it has to be cleared before anything is drawn over
    // it.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    auto name = themeName(symbol);
    // The theme comes before the shapes and glyphs, so those appear only where the current icon
    // theme lacks the name.
    if (!name.isEmpty() && QIcon::hasThemeIcon(name)) {
        // Theme icons keep their own colours; the tint colours the stand-in only.
        QIcon::fromTheme(name).paint(&painter, QRect(0, 0, size, size));
        return out;
    }
    // A few symbols are drawn as shapes of their own.
    const qreal u = size / 16.0;
    // The shapes are laid out on a 16 by 16 grid, with u as the size of one grid unit. At size 32,
    // u is 2 and this folder runs from x = 3 to x = 29.
    if (symbol == QLatin1String("folder") || symbol == QLatin1String("folder.fill")) {
        QPainterPath path;
        path.moveTo(1.5 * u, 3.5 * u);
        path.lineTo(6 * u, 3.5 * u);
        path.lineTo(7.5 * u, 5 * u);
        path.lineTo(14.5 * u, 5 * u);
        path.lineTo(14.5 * u, 13 * u);
        path.lineTo(1.5 * u, 13 * u);
        path.closeSubpath();
        painter.setPen(QPen(tint, 1.2));
        // Both folder symbols share one outline; only the filled one gets a brush.
        painter.setBrush(symbol == QLatin1String("folder.fill") ? QBrush(tint) : QBrush(Qt::NoBrush));
        painter.drawPath(path);
        return out;
    }
    if (symbol == QLatin1String("star.fill")) {
        QPolygonF star;
        // Ten corners, 36 degrees apart, alternate between the outer radius 7.2 and the inner
        // radius 3.2. The first angle is -90 degrees, which points up because y grows downwards:
        // with u = 1 the top tip lands at (8, 1.3). The centre is at 8.5 rather than 8 because the
        // star reaches 7.2 units up but only about 5.8 down.
        for (int i = 0; i < 10; ++i) {
            const qreal radius = (i % 2 ? 3.2 : 7.2) * u, angle = M_PI / 5 * i - M_PI / 2;
            star << QPointF(8 * u + radius * std::cos(angle), 8.5 * u + radius * std::sin(angle));
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawPolygon(star);
        return out;
    }
    if (symbol == QLatin1String("arrow.up.circle.fill")) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawEllipse(QRectF(1 * u, 1 * u, 14 * u, 14 * u));
        // The arrow is white whatever the tint, so that it stands out from the tinted disc. Shaft
        // and head meet at (8, 4.5), and the round caps and joins hide the seam.
        painter.setPen(QPen(Qt::white, 1.6 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawLine(QPointF(8 * u, 12 * u), QPointF(8 * u, 4.5 * u));
        painter.drawPolyline(QPolygonF({QPointF(5 * u, 7.5 * u), QPointF(8 * u, 4.5 * u), QPointF(11 * u, 7.5 * u)}));
        return out;
    }
    // The tray panel's chevrons, glyphs and header buttons.
    const QPen stroke(tint, 1.6 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (symbol == QLatin1String("chevron.right") || symbol == QLatin1String("chevron.down") ||
        symbol == QLatin1String("chevron.up")) {
        // The three chevrons use the same stroke and are open lines of three points whose middle
        // point is the tip. The last branch below can only mean chevron.up, because the outer test
        // admits no other name.
        painter.setPen(stroke);
        if (symbol == QLatin1String("chevron.right"))
            painter.drawPolyline(QPolygonF({QPointF(6 * u, 3.5 * u), QPointF(10.5 * u, 8 * u), QPointF(6 * u, 12.5 * u)}));
        else if (symbol == QLatin1String("chevron.down"))
            painter.drawPolyline(QPolygonF({QPointF(3.5 * u, 6 * u), QPointF(8 * u, 10.5 * u), QPointF(12.5 * u, 6 * u)}));
        else
            painter.drawPolyline(QPolygonF({QPointF(3.5 * u, 10 * u), QPointF(8 * u, 5.5 * u), QPointF(12.5 * u, 10 * u)}));
        return out;
    }
    if (symbol == QLatin1String("play.fill")) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        // The left edge is at 4 and the tip at 13.5, which puts the triangle a little right of the
        // centre of its grid.
        painter.drawPolygon(QPolygonF({QPointF(4 * u, 2.5 * u), QPointF(13.5 * u, 8 * u), QPointF(4 * u, 13.5 * u)}));
        return out;
    }
    if (symbol == QLatin1String("stop.fill")) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawRoundedRect(QRectF(3 * u, 3 * u, 10 * u, 10 * u), 1.5 * u, 1.5 * u);
        return out;
    }
    if (symbol == QLatin1String("ellipsis.circle")) {
        painter.setPen(QPen(tint, 1.2 * u));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(1 * u, 1 * u, 14 * u, 14 * u));
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        // The dots are 3.2 units apart and symmetric about the middle at 8. They are filled
        // without a pen, so each is exactly 2.2 units wide.
        for (qreal x : {4.8, 8.0, 11.2}) painter.drawEllipse(QPointF(x * u, 8 * u), 1.1 * u, 1.1 * u);
        return out;
    }
    if (symbol == QLatin1String("power")) {
        painter.setPen(stroke);
        painter.setBrush(Qt::NoBrush);
        painter.drawArc(QRectF(2.5 * u, 3 * u, 11 * u, 11 * u), 120 * 16, -240 * 16);
        painter.drawLine(QPointF(8 * u, 1.5 * u), QPointF(8 * u, 7.5 * u));
        return out;
    }
    if (symbol == QLatin1String("macwindow")) {
        painter.setPen(QPen(tint, 1.2 * u));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(1.5 * u, 2.5 * u, 13 * u, 11 * u), 2 * u, 2 * u);
        // The title bar's lower edge, three units below the top of the frame and touching both its
        // sides.
        painter.drawLine(QPointF(1.5 * u, 5.5 * u), QPointF(14.5 * u, 5.5 * u));
        return out;
    }
    auto it = table().find(symbol);
    // A symbol the table does not know shows a bullet rather than an empty box.
    QString glyph = it == table().end() ? QStringLiteral("\u2022") : QString::fromUtf8(it->second.glyph);
    // The frame is inset by half a unit on each side because a pen is centred on its path; drawn
    // on the very edge, half the line would be cut off.
    QRectF frame(0.5, 0.5, size - 1.0, size - 1.0);
    painter.setPen(QPen(tint, 1.2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame, size * 0.25, size * 0.25);
    QFont font = painter.font();
    font.setBold(true);
    // At size 16 this gives int(11.2), an 11 pixel font. The lower limit of 6 takes over at sizes
    // of 8 and below, where the product would make the glyph smaller still.
    font.setPixelSize(qMax(6, int(size * 0.7)));
    painter.setFont(font);
    painter.setPen(tint);
    painter.drawText(frame, Qt::AlignCenter, glyph);
    return out;
}
}  // namespace
