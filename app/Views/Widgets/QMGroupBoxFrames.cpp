#include "Views/Widgets/QMGroupBoxFrames.hpp"

#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>

namespace {

// Where Fusion finds its group box picture, and the width of its edges.
const char* const framePicture = ":/qt-project.org/styles/commonstyle/images/fusion_groupbox.png";
constexpr int edge = 6;
// The room Fusion leaves between a box's title line and its frame.
constexpr int titleGap = 3;

class LightFrameStyle : public QProxyStyle {
public:
    explicit LightFrameStyle(QStyle* fusion) : QProxyStyle(fusion), picture_(QString::fromLatin1(framePicture)) {
        const auto inside = picture_.toImage();
        usable_ = !picture_.isNull() && picture_.width() > 2 * edge && picture_.height() > 2 * edge;
        if (usable_) tint_ = inside.pixelColor(inside.width() / 2, inside.height() / 2);
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element != PE_FrameGroupBox || !usable_) return QProxyStyle::drawPrimitive(element, option, painter, widget);
        // The nine parts of the picture as Fusion lays them out over the
        // frame: corners as they are, edges stretched along their length.
        const QRect target = frameOf(option, widget);
        const QRect source = picture_.rect();
        const int tw = target.width() - 2 * edge, th = target.height() - 2 * edge;
        const int sw = source.width() - 2 * edge, sh = source.height() - 2 * edge;
        if (tw <= 0 || th <= 0) return QProxyStyle::drawPrimitive(element, option, painter, widget);
        const int tx[] = {target.left(), target.left() + edge, target.left() + edge + tw};
        const int ty[] = {target.top(), target.top() + edge, target.top() + edge + th};
        const int sx[] = {0, edge, edge + sw};
        const int sy[] = {0, edge, edge + sh};
        const int twidth[] = {edge, tw, edge}, theight[] = {edge, th, edge};
        const int swidth[] = {edge, sw, edge}, sheight[] = {edge, sh, edge};
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column) {
                const QRect to(tx[column], ty[row], twidth[column], theight[row]);
                if (row == 1 && column == 1) {
                    painter->fillRect(to, tint_);
                    continue;
                }
                painter->drawPixmap(to, picture_, QRect(sx[column], sy[row], swidth[column], sheight[row]));
            }
    }

private:
    // Where Fusion puts the frame in the box: below the title's line, when
    // there is one.
    QRect frameOf(const QStyleOption* option, const QWidget* widget) const {
        const auto* box = qobject_cast<const QGroupBox*>(widget);
        const bool titled = !box || box->isCheckable() || !box->title().isEmpty();
        const int topMargin =
            titled ? std::max(pixelMetric(PM_ExclusiveIndicatorHeight), option->fontMetrics.height()) + titleGap
                   : titleGap;
        return option->rect.adjusted(0, topMargin, 0, 0);
    }

    QPixmap picture_;
    QColor tint_;
    bool usable_ = false;
};

// One style for every box, made when first asked for under Fusion; none under
// another style.
QStyle* lightStyle() {
    static QPointer<QStyle> made;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (QApplication::style() && QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0)
            if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
                made = new LightFrameStyle(fusion);
                made->setParent(qApp);
            }
    }
    return made.data();
}

}  // namespace

namespace qm::groupBoxFrames {

void lighten(QWidget* root) {
    if (!root) return;
    auto* style = lightStyle();
    if (!style) return;
    auto boxes = root->findChildren<QGroupBox*>();
    if (auto* box = qobject_cast<QGroupBox*>(root)) boxes.prepend(box);
    for (auto* box : boxes)
        if (box->style() != style) box->setStyle(style);
}

}  // namespace qm::groupBoxFrames
