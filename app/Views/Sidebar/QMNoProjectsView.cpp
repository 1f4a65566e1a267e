/*
 * Builds the placeholder shown when there are no projects: a faint mark, a title, a line of advice
 * and two buttons, centred in a column. The buttons do no work themselves but call the two
 * functions given to the constructor, either of which may be empty.
 */
#include "Views/Sidebar/QMNoProjectsView.hpp"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
const QColor ember(194, 65, 12);

// The application's mark in the tertiary style: a rounded tile with a "Q".
QPixmap mark(const QPalette& palette, int size, qreal ratio) {
    QPixmap out(QSize(size, size) * ratio);
    out.setDevicePixelRatio(ratio);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    auto tertiary = palette.color(QPalette::WindowText);
    // A translucent form of the palette's own text colour keeps the mark faint on light and dark
    // backgrounds alike.
    tertiary.setAlphaF(0.3);
    p.setPen(QPen(tertiary, 2));
    p.drawRoundedRect(QRectF(1, 1, size - 2, size - 2), size * 0.22, size * 0.22);
    QFont f = p.font();
    f.setBold(true);
    // The letter scales with the tile; at size 36 the 21.6 is cut to a whole 21 pixels.
    f.setPixelSize(size * 0.6);
    p.setFont(f);
    p.setPen(tertiary);
    p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, "Q");
    return out;
}
}  // namespace

QMNoProjectsView::QMNoProjectsView(std::function<void()> newProject, std::function<void()> addExisting,
                                   QWidget* parent)
    : QWidget(parent) {
    setObjectName("noProjectsView");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);
    // This stretch and the equal one at the end share the spare height, which keeps the contents
    // vertically centred.
    column->addStretch(1);

    auto* icon = new QLabel(this);
    // Rendered once, with the palette and pixel ratio the widget has during construction.
    icon->setPixmap(mark(palette(), 36, devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    auto* title = new QLabel("No Projects", this);
    title->setObjectName("noProjectsTitle");
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    title->setAlignment(Qt::AlignCenter);
    auto* advice = new QLabel("Create a new Vapor project or add an existing one.", this);
    advice->setObjectName("noProjectsAdvice");
    advice->setWordWrap(true);
    advice->setAlignment(Qt::AlignCenter);
    // palette() hands back a copy to edit, so the softer colour takes effect only through
    // setPalette below.
    auto pal = advice->palette();
    auto secondary = pal.color(QPalette::WindowText);
    secondary.setAlphaF(0.6);
    pal.setColor(QPalette::WindowText, secondary);
    advice->setPalette(pal);

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(6);
    buttons->setContentsMargins(0, 2, 0, 0);
    auto* create = new QPushButton("New Project\u2026", this);
    create->setObjectName("noProjectsNew");
    // Ember while it can be pressed; a disabled button keeps the disabled look.
    auto createColors = create->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) createColors.setColor(group, QPalette::ButtonText, ember);
    create->setPalette(createColors);
    auto* add = new QPushButton("Add Existing\u2026", this);
    add->setObjectName("noProjectsAddExisting");
    // The function is captured by copy because the constructor's parameters are gone by the time
    // of a click. It is tested first since calling an empty std::function throws.
    connect(create, &QPushButton::clicked, this, [newProject] {
        if (newProject) newProject();
    });
    connect(add, &QPushButton::clicked, this, [addExisting] {
        if (addExisting) addExisting();
    });
    buttons->addWidget(create, 0, Qt::AlignHCenter);
    buttons->addWidget(add, 0, Qt::AlignHCenter);

    column->addWidget(icon);
    column->addWidget(title);
    column->addWidget(advice);
    column->addLayout(buttons);
    column->addStretch(1);
}
