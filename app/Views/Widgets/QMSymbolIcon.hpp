#pragma once

// The symbols the views name, drawn as icons: the freedesktop icon of the
// symbol when the desktop's theme has it, else a small drawn stand-in, so
// that the application looks the same without an icon theme.

#include <QColor>
#include <QPixmap>
#include <QString>

namespace qm::symbols {
// The freedesktop icon name for a symbol name; empty when there is none.
QString themeName(const QString& symbol);
// The symbol as a pixmap of `size` × `size` device-independent pixels, tinted.
QPixmap pixmap(const QString& symbol, const QColor& tint, int size, qreal devicePixelRatio = 1.0);
}  // namespace qm::symbols
