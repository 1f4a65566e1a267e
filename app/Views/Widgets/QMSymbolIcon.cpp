/*
 * Turns a symbol name into a pixmap for a given colour, size and pixel ratio, and keeps the result
 * in a cache shared by all callers. On a miss the drawing step tries the desktop theme first, then
 * shapes laid out on a 16-unit grid, and last a rounded frame around a character. One table
 * supplies both the theme name and that character. A symbol the table lacks is still drawn, with a
 * bullet or its initial.
 */
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QFontMetrics>
#include <QHash>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <map>

namespace {
// Both pointers refer to string literals, which live as long as the program, so a row owns nothing
// and needs no cleanup.
struct Symbol {
    const char* theme;
    const char* glyph;  // drawn inside the stand-in
};

// Built at the first call and only read afterwards. Several symbols may share a theme icon, as
// "star" and "star.slash" do, but a key given twice would keep just one of its rows.
const std::map<QString, Symbol>& table() {
    static const std::map<QString, Symbol> symbols = {
        {"eye", {"view-visible", "\u25c9"}},
        // The tray panel's header, rows and menus.
        {"macwindow", {"window-new", "\u25a2"}},
        {"ellipsis.circle", {"open-menu", "\u22ef"}},
        {"gearshape", {"preferences-system", "\u2699"}},
        {"power", {"system-shutdown", ""}},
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
        {"doc.on.doc", {"edit-copy", ""}},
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
        {"paperclip", {"mail-attachment", ""}},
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
        {"key", {"dialog-password", ""}},
        {"info.circle", {"dialog-information", "i"}},
        {"lock.shield", {"security-medium", ""}},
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
        {"wand.and.stars", {"tools-wizard", "\u2726"}},
        {"arrow.triangle.branch", {"", ""}},
        {"network", {"network-workgroup", ""}},
        {"lock.fill", {"changes-prevent", ""}},
        {"hourglass", {"chronometer", ""}},
        {"hammer", {"applications-engineering", ""}},
        {"checkmark.seal.fill", {"emblem-ok", ""}},
        {"arrow.uturn.backward", {"edit-undo", ""}},
        {"arrow.up.circle", {"software-update-available", ""}},
    };
    return symbols;
}
}  // namespace

// "trash" gives "user-trash". A symbol the table lacks gives an empty string, which makes the
// drawing step skip the theme.
QString qm::symbols::themeName(const QString& symbol) {
    auto it = table().find(symbol);
    return it == table().end() ? QString() : QString::fromUtf8(it->second.theme);
}

namespace {
// Declared ahead so that the cache lookup below can call it; the definition further down is in the
// same unnamed namespace and so is the same function.
QPixmap drawn(const QString& symbol, const QColor& tint, int size, qreal devicePixelRatio);
}  // namespace

// Call it from the GUI thread: QPixmap belongs there, and no lock guards the cache. The pixmap
// returned shares its data with the cached one until either is changed.
QPixmap qm::symbols::pixmap(const QString& symbol, const QColor& tint, int size, qreal devicePixelRatio) {
    // Rows draw the same few symbols over and over: each is drawn once. The
    // cache is never destroyed: pixmaps freed at program exit, after the
    // application object has gone, can crash.
    static auto& cache = *new QHash<QString, QPixmap>();
    // Everything that alters the picture must be in the key, or one caller would get another's
    // picture. "plus" in opaque black at size 16 and ratio 1 becomes "plus|ff000000|16|1". The
    // tint counts even for a theme icon, which ignores it, so such an icon is kept once per tint.
    const auto key = symbol + QLatin1Char('|') + QString::number(tint.rgba(), 16) + QLatin1Char('|') +
                     QString::number(size) + QLatin1Char('|') + QString::number(devicePixelRatio);
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    // Bounds the memory by starting over instead of dropping the oldest entries. The test comes
    // before the insert, so the cache can reach 513 entries; the next miss then empties it and
    // leaves one.
    if (cache.size() > 512) cache.clear();
    auto made = drawn(symbol, tint, size, devicePixelRatio);
    cache.insert(key, made);
    return made;
}

namespace {

// Symbols drawn as small line figures on a 16-unit grid (`u` points each),
// for those whose character no font carries. False for any other symbol.
bool drawnShape(QPainter& painter, const QString& symbol, const QColor& tint, qreal u) {
    // The pen and brush are set before any name is matched, so a false answer leaves the painter
    // changed. The caller sets both again before it draws the framed character.
    const QPen stroke(tint, 1.4 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(stroke);
    painter.setBrush(Qt::NoBrush);
    // Scales grid units to points: at size 24, u is 1.5 and point(8, 4) lands on (12, 6).
    auto point = [u](qreal x, qreal y) { return QPointF(x * u, y * u); };
    auto is = [&symbol](const char* name) { return symbol == QLatin1String(name); };
    if (is("network")) {
        painter.drawLine(point(8, 4), point(3.5, 12));
        painter.drawLine(point(8, 4), point(12.5, 12));
        painter.drawLine(point(3.5, 12), point(12.5, 12));
        painter.setBrush(tint);
        // The discs come after the lines, so they cover the line ends at the triangle's three
        // corners.
        for (auto at : {point(8, 4), point(3.5, 12), point(12.5, 12)}) painter.drawEllipse(at, 1.8 * u, 1.8 * u);
        return true;
    }
    // A trunk runs up at x = 5, and a side line leaves it at (5, 9) to climb at x = 11. The last
    // two polylines are the arrowheads on their tops.
    if (is("arrow.triangle.branch")) {
        painter.drawLine(point(5, 14), point(5, 2.5));
        painter.drawPolyline(QPolygonF({point(5, 9), point(11, 5.5), point(11, 2.5)}));
        painter.drawPolyline(QPolygonF({point(3, 4.5), point(5, 2.5), point(7, 4.5)}));
        painter.drawPolyline(QPolygonF({point(9, 4.5), point(11, 2.5), point(13, 4.5)}));
        return true;
    }
    // The two locks share one outline; the key is drawn and answered first, so none of the lock's
    // strokes reach it.
    if (is("lock.shield") || is("lock.fill") || is("key")) {
        if (is("key")) {
            painter.drawEllipse(point(5, 8), 3 * u, 3 * u);
            painter.drawPolyline(QPolygonF({point(8, 8), point(14, 8), point(14, 10.5)}));
            painter.drawLine(point(11.5, 8), point(11.5, 10));
            return true;
        }
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so
        // this is the upper half of the ellipse. Its box spans y from 2 to 9, which puts the arc's
        // ends at y = 5.5, where the two straight sides take over down to the body at 7.5.
        painter.drawArc(QRectF(point(5, 2), point(11, 9)), 0, 180 * 16);
        painter.drawLine(point(5, 5.5), point(5, 7.5));
        painter.drawLine(point(11, 5.5), point(11, 7.5));
        // The brush is still empty at this point, so "lock.shield" keeps a hollow body and only
        // "lock.fill" gets a solid one.
        if (is("lock.fill")) painter.setBrush(tint);
        painter.drawRoundedRect(QRectF(point(3.5, 7.5), point(12.5, 14)), 1.2 * u, 1.2 * u);
        return true;
    }
    if (is("doc.on.doc")) {
        painter.drawRoundedRect(QRectF(point(2.5, 5), point(10, 14)), 1.2 * u, 1.2 * u);
        // The rear sheet is an open line, not a full rectangle: it starts on the front sheet's top
        // edge at (6, 5) and ends on its right edge at (10, 11), so no stroke shows through the
        // front sheet.
        painter.drawPolyline(QPolygonF({point(6, 5), point(6, 2), point(13.5, 2), point(13.5, 11), point(10, 11)}));
        return true;
    }
    if (is("paperclip")) {
        painter.drawPolyline(QPolygonF({point(10, 5), point(10, 12), point(6, 12), point(6, 3), point(12.5, 3),
                                        point(12.5, 14), point(3.5, 14), point(3.5, 6)}));
        return true;
    }
    if (is("hourglass")) {
        // The two triangles share the corner (8, 8), which forms the neck.
        painter.drawPolygon(QPolygonF({point(4, 2), point(12, 2), point(8, 8)}));
        painter.drawPolygon(QPolygonF({point(4, 14), point(12, 14), point(8, 8)}));
        return true;
    }
    if (is("hammer")) {
        // The handle is drawn first and ends at (9, 6), inside the head, which then covers that
        // end.
        painter.drawLine(point(9, 6), point(3, 14));
        painter.setBrush(tint);
        painter.drawRoundedRect(QRectF(point(6, 2), point(14, 6.5)), 1 * u, 1 * u);
        return true;
    }
    if (is("checkmark.seal.fill") || is("arrow.up.circle")) {
        if (is("checkmark.seal.fill")) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(tint);
            painter.drawEllipse(QRectF(point(1, 1), point(15, 15)));
            // The tick is white whatever the tint, since it has to stand out from a disc filled
            // with the tint.
            painter.setPen(QPen(Qt::white, 1.6 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.drawPolyline(QPolygonF({point(4.5, 8.5), point(7, 11), point(11.5, 5.5)}));
            return true;
        }
        painter.drawEllipse(QRectF(point(1.5, 1.5), point(14.5, 14.5)));
        painter.drawLine(point(8, 12), point(8, 4.5));
        painter.drawPolyline(QPolygonF({point(5, 7.5), point(8, 4.5), point(11, 7.5)}));
        return true;
    }
    if (is("arrow.uturn.backward")) {
        // The negative span runs clockwise: from the top of the box at (8.5, 4), round the right
        // side, to its bottom at (8.5, 13), where the next line carries on to the left.
        painter.drawArc(QRectF(point(4, 4), point(13, 13)), 90 * 16, -180 * 16);
        painter.drawLine(point(8.5, 13), point(4, 13));
        painter.drawPolyline(QPolygonF({point(5.5, 2.5), point(3.5, 4.5), point(5.5, 6.5)}));
        painter.drawLine(point(3.5, 4.5), point(8.5, 4.5));
        return true;
    }
    if (is("antenna.radiowaves.left.and.right")) {
        painter.setBrush(tint);
        painter.drawEllipse(point(8, 8), 1.4 * u, 1.4 * u);
        painter.setBrush(Qt::NoBrush);
        // Each radius gives a pair of arcs around the dot. The one starting at 135 degrees spans
        // 90 and is centred on the left; the one from -45 to 45 is centred on the right.
        for (qreal r : {3.5, 6.0}) {
            const QRectF around(point(8 - r, 8 - r), point(8 + r, 8 + r));
            painter.drawArc(around, 135 * 16, 90 * 16);
            painter.drawArc(around, -45 * 16, 90 * 16);
        }
        return true;
    }
    if (is("power")) {
        painter.drawArc(QRectF(point(2.5, 3), point(13.5, 14)), 120 * 16, -240 * 16);
        painter.drawLine(point(8, 1.5), point(8, 7.5));
        return true;
    }
    // No shape was drawn, so the caller goes on to the framed character.
    return false;
}

// Tries its sources in a fixed order, and the first that fits returns. A theme icon therefore wins
// over any shape below, and a shape wins over the table's character.
QPixmap drawn(const QString& symbol, const QColor& tint, int size, qreal devicePixelRatio) {
    using qm::symbols::themeName;
    QPixmap out(QSize(size, size) * devicePixelRatio);
    // Set before the painter opens, so that all drawing below is in device-independent units. Size
    // 16 at ratio 2 makes a 32 by 32 pixel image that is still drawn on as 16 by 16.
    out.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's contents are undefined; without the fill, stray pixels could show around the
    // figure.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    auto name = themeName(symbol);
    if (!name.isEmpty() && QIcon::hasThemeIcon(name)) {
        // Theme icons keep their own colours; the tint colours the stand-in only.
        QIcon::fromTheme(name).paint(&painter, QRect(0, 0, size, size));
        return out;
    }
    // A few symbols are drawn as shapes of their own.
    const qreal u = size / 16.0;
    if (symbol == QLatin1String("folder") || symbol == QLatin1String("folder.fill")) {
        QPainterPath path;
        path.moveTo(1.5 * u, 3.5 * u);
        path.lineTo(6 * u, 3.5 * u);
        path.lineTo(7.5 * u, 5 * u);
        path.lineTo(14.5 * u, 5 * u);
        path.lineTo(14.5 * u, 13 * u);
        path.lineTo(1.5 * u, 13 * u);
        path.closeSubpath();
        // The outline stays 1.2 wide at any size, while the path itself scales with u.
        painter.setPen(QPen(tint, 1.2));
        painter.setBrush(symbol == QLatin1String("folder.fill") ? QBrush(tint) : QBrush(Qt::NoBrush));
        painter.drawPath(path);
        return out;
    }
    if (symbol == QLatin1String("star.fill")) {
        QPolygonF star;
        // Ten corners 36 degrees apart, alternating between the outer radius 7.2 and the inner
        // 3.2. The first angle is -90 degrees, which points up because y grows downwards: corner 0
        // lies at (8, 1.3), and corner 5, an inner one, at (8, 11.7).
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
        // White on the filled disc, so the arrow does not depend on the tint to be seen.
        painter.setPen(QPen(Qt::white, 1.6 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawLine(QPointF(8 * u, 12 * u), QPointF(8 * u, 4.5 * u));
        painter.drawPolyline(QPolygonF({QPointF(5 * u, 7.5 * u), QPointF(8 * u, 4.5 * u), QPointF(11 * u, 7.5 * u)}));
        return out;
    }
    // The tray panel's chevrons, glyphs and header buttons.
    const QPen stroke(tint, 1.6 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // "chevron.left" is not among these: without a theme icon it is drawn as its character in a
    // frame.
    if (symbol == QLatin1String("chevron.right") || symbol == QLatin1String("chevron.down") ||
        symbol == QLatin1String("chevron.up")) {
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
        // With no pen the triangle keeps its exact outline; a stroke would widen it by half the
        // pen on every side.
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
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
        // The centres are 3.2 units apart and each dot is 2.2 across, which leaves gaps of one
        // unit.
        for (qreal x : {4.8, 8.0, 11.2}) painter.drawEllipse(QPointF(x * u, 8 * u), 1.1 * u, 1.1 * u);
        return out;
    }
    if (symbol == QLatin1String("macwindow")) {
        painter.setPen(QPen(tint, 1.2 * u));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(1.5 * u, 2.5 * u, 13 * u, 11 * u), 2 * u, 2 * u);
        painter.drawLine(QPointF(1.5 * u, 5.5 * u), QPointF(14.5 * u, 5.5 * u));
        return out;
    }
    // Comes after the shapes above and before the table's character; names are compared whole, so
    // "arrow.up.circle" passes the filled variant above and is drawn here.
    if (drawnShape(painter, symbol, tint, u)) return out;
    auto it = table().find(symbol);
    // A symbol missing from the table gets a bullet, so a mistyped name shows up as a framed dot
    // and not as a blank.
    QString glyph = it == table().end() ? QStringLiteral("\u2022") : QString::fromUtf8(it->second.glyph);
    // A stroke lies half outside its path, so the frame is set in by half a unit on each side to
    // keep its edges from being cut off. At size 16 it runs from 0.5 to 15.5, with corners of
    // radius 4.
    QRectF frame(0.5, 0.5, size - 1.0, size - 1.0);
    painter.setPen(QPen(tint, 1.2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame, size * 0.25, size * 0.25);
    QFont font = painter.font();
    font.setBold(true);
    // Size 16 gives int(11.2) = 11 pixels. Size 8 would give 5 and is raised to 6, which also
    // keeps the pixel size above zero, as Qt requires.
    font.setPixelSize(qMax(6, int(size * 0.7)));
    // A character the font cannot draw would show as an empty box: the
    // symbol's initial stands in for it.
    const QFontMetrics metrics(font);
    // Walks whole code points, so a character stored as two UTF-16 units is tested as one. The
    // loop runs over a copy, so replacing the glyph inside it is harmless. For "doc.text" the
    // replacement is "D"; the initial itself is not tested against the font.
    for (const auto c : glyph.toUcs4())
        if (!metrics.inFontUcs4(c)) glyph = symbol.left(1).toUpper();
    painter.setFont(font);
    painter.setPen(tint);
    painter.drawText(frame, Qt::AlignCenter, glyph);
    return out;
}
}  // namespace
