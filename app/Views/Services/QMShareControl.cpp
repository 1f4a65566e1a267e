/*
 * Shows and controls the public sharing of one server: a header whose button follows the share
 * state, and below it either the public address or the reason of a failure. Clicks do not change
 * the display themselves; they call the server model, whose shareStateChanged signal leads to
 * rebuild, which replaces the button and the details. Starting a share first waits for the key in
 * a coroutine, and waitingForKey_ blocks a second start meanwhile. The control can be moved to
 * another server with rebind, and it also works with no server, where it looks idle and clicks do
 * nothing.
 */
#include "Views/Services/QMShareControl.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Models/QMShareState.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Support/QMBrand.hpp"
#include "ViewModels/Hosting/QMNimbrostAccount.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include "Views/Binding/QMModelBinding.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QColor kOrange(255, 149, 0);
const QColor kDestructive(215, 0, 21);

// A font whose size was set in pixels reports a point size of -1, which cannot be scaled, so the
// fallback is used. For example, a 10 point base gives 9.5 for a callout and 8.5 for a caption,
// while a pixel-sized base gives 10 and 9.
QFont scaled(const QFont& base, qreal factor, qreal fallback) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * factor : fallback);
    return font;
}
QFont calloutFont(const QFont& base) { return scaled(base, 0.95, 10); }
QFont captionFont(const QFont& base) { return scaled(base, 0.85, 9); }

// Takes the palette's own text colour at 60 percent opacity, so the result suits light and dark
// palettes alike.
QColor secondaryColor(const QPalette& palette) {
    auto color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.6);
    return color;
}

QIcon symbolIcon(const QString& symbol, const QColor& tint, const QWidget* widget) {
    return QIcon(qm::symbols::pixmap(symbol, tint, 14, widget->devicePixelRatioF()));
}

// Changes a copy of the palette in one role and sets it back, so the widget's other colours stay
// as they were.
void setTextColor(QWidget* widget, QPalette::ColorRole role, const QColor& color) {
    auto palette = widget->palette();
    palette.setColor(role, color);
    widget->setPalette(palette);
}

// An icon and a text side by side, in one colour and font.
QWidget* symbolLabel(const QString& symbol, const QString& text, const QFont& font, const QColor& color,
                     const char* name, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* icon = new QLabel(row);
    icon->setPixmap(qm::symbols::pixmap(symbol, color, 13, row->devicePixelRatioF()));
    // Aligned to the top because the text may wrap: the icon then stays beside the first line
    // instead of the middle of the block.
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* label = qm::outside::label(text, row);
    label->setObjectName(QString::fromUtf8(name) + "Text");
    label->setFont(font);
    label->setWordWrap(true);
    setTextColor(label, QPalette::WindowText, color);
    layout->addWidget(label, 1);
    return row;
}

// The address on one line, shortened in the middle when it does not fit; the
// whole address stays in text() and is what selection and copying give.
class MiddleElidedLabel : public QLabel {
public:
    MiddleElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
        // Set before the text, so that an address containing markup is shown as written and never
        // read as rich text.
        setTextFormat(Qt::PlainText);
        setText(text);
    }
    // A label without word wrap normally asks for the full width of its text. The small minimum of
    // 80 lets the layout squeeze a long address, which is what makes the shortening happen.
    QSize minimumSizeHint() const override { return {80, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(text()) + 4, QLabel::sizeHint().height()};
    }

protected:
    // Replaces the label's own painting. The text is cut anew from the current width at each
    // paint, so resizing needs no extra handling, and an address that fits is drawn whole.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width()));
    }
};

}  // namespace

// The two hooks get working defaults here and can be replaced by the owner afterwards. The header
// layout must exist before the closing rebuild, which puts the first button into it.
QMShareControl::QMShareControl(QMServerViewModel* serverVM, QWidget* parent) : QWidget(parent), serverVM_(serverVM) {
    setObjectName("shareControl");
    // This coroutine captures nothing on purpose of lifetime: captures live in the lambda object
    // and not in the coroutine's frame, so they could be gone when it resumes.
    apiKey = []() -> qm::async<std::string> {
        auto& account = QMNimbrostAccount::shared();
        // No key before the keyring answered is not known to be no key.
        co_await account.keyKnown();
        co_return account.apiKey();
    };
    openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };

    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 2, 0, 2);
    column_->setSpacing(10);
    header_ = new QHBoxLayout;
    header_->addWidget(symbolLabel("antenna.radiowaves.left.and.right", "Public URL", calloutFont(font()),
                                   secondaryColor(palette()), "shareHeader", this));
    header_->addStretch(1);
    column_->addLayout(header_);
    if (serverVM_) connect(serverVM_, &QMServerViewModel::shareStateChanged, this, &QMShareControl::rebuild);
    rebuild();
}

// If the helper reports false, the connection and the rows stay untouched. Otherwise the control
// listens to the newly bound model and rebuild brings the rows in line with its state.
void QMShareControl::rebind(QMServerViewModel& serverVM) {
    if (!qm::binding::rebind(serverVM_, serverVM, {this})) return;
    connect(serverVM_, &QMServerViewModel::shareStateChanged, this, &QMShareControl::rebuild);
    rebuild();
}

void QMShareControl::sharePublicly() {
    // While the key is awaited the model's state has not changed yet, so the share button is still
    // there to be clicked. The flag makes such a second click do nothing.
    if (!serverVM_ || waitingForKey_) return;
    waitingForKey_ = true;
    // Everything the coroutine needs is passed as a parameter, which is copied into its frame; the
    // lambda itself is gone once this method returns. The weak pointers are tested after the wait,
    // because the control or the model may have been destroyed during it.
    auto share = [](QPointer<QMShareControl> self, QPointer<QMServerViewModel> model,
                    std::function<qm::async<std::string>()> keyOf) -> qm::async<void> {
        std::string key;
        if (keyOf) key = co_await keyOf();
        // Cleared before sharing starts, since the flag covers only the wait for the key. From
        // here on the model's state decides which button is shown.
        if (self) self->waitingForKey_ = false;
        if (!model) co_return;
        // An empty key is passed on as well, so the model reports the problem through its state.
        co_await model->startSharing(std::move(key));
    };
    // The share outlives the control: the overview may hide it meanwhile.
    QMTask::spawnFor(serverVM_, share(this, serverVM_, apiKey), [self = QPointer<QMShareControl>(this)] {
        // A task that ended while waiting for the key would not have reached the clearing inside
        // the coroutine. A flag left set would make each later click on the share button return at
        // once.
        if (self) self->waitingForKey_ = false;
    }).detach();
}

// Serves both the Cancel button of a share being connected and the Stop Sharing button of one that
// is running.
void QMShareControl::stopSharing() {
    if (serverVM_) serverVM_->stopSharing();
}

void QMShareControl::copyURL() {
    // The address is read from the model at the time of the click, so a share that has ended in
    // the meantime leaves the clipboard unchanged.
    if (!serverVM_ || serverVM_->shareState().kind != QMShareState::Kind::shared) return;
    QGuiApplication::clipboard()->setText(QString::fromStdString(serverVM_->shareState().url));
}

void QMShareControl::openInBrowser() {
    if (!serverVM_ || serverVM_->shareState().kind != QMShareState::Kind::shared) return;
    const auto& url = serverVM_->shareState().url;
    // The relay chooses the address: only a web address is handed to the browser.
    if (!QMShareState::isOpenable(url) || !openURL) return;
    // Strict parsing makes a malformed address an invalid URL instead of letting Qt correct it
    // into a different one.
    openURL(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

// Creates the widget that fits the current state and leaves placing it, and removing the previous
// one, to rebuild. Idle and failed both end at the share button, so a failed share can be tried
// again.
QWidget* QMShareControl::makeControl() {
    const auto kind = serverVM_ ? serverVM_->shareState().kind : QMShareState::Kind::idle;
    if (kind == QMShareState::Kind::connecting) {
        auto* row = new QWidget(this);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto* progress = new QProgressBar(row);
        progress->setObjectName("shareProgress");
        // An empty range turns the bar into a busy indicator, as there is no measurable progress
        // while connecting.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedSize(48, 8);
        layout->addWidget(progress, 0, Qt::AlignVCenter);
        auto* cancel = new QPushButton("Cancel", row);
        cancel->setObjectName("shareCancelButton");
        cancel->setFlat(true);
        connect(cancel, &QPushButton::clicked, this, &QMShareControl::stopSharing);
        layout->addWidget(cancel, 0, Qt::AlignVCenter);
        return row;
    }
    if (kind == QMShareState::Kind::shared) {
        auto* stop = new QPushButton("Stop Sharing", this);
        stop->setObjectName("stopSharingButton");
        stop->setIcon(symbolIcon("stop.fill", kDestructive, this));
        setTextColor(stop, QPalette::ButtonText, kDestructive);
        connect(stop, &QPushButton::clicked, this, &QMShareControl::stopSharing);
        return stop;
    }
    // Never disabled: a missing key or a stopped server comes back as a failure.
    auto* share = new QPushButton("Share Publicly", this);
    share->setObjectName("sharePubliclyButton");
    share->setIcon(symbolIcon("square.and.arrow.up", QMBrand::ember(), this));
    setTextColor(share, QPalette::ButtonText, QMBrand::ember());
    connect(share, &QPushButton::clicked, this, &QMShareControl::sharePublicly);
    return share;
}

QWidget* QMShareControl::makeURLChip(const QString& url) {
    auto* chip = new QWidget(this);
    chip->setObjectName("shareURLChip");
    chip->setAttribute(Qt::WA_StyledBackground);
    const auto fill = QMBrand::ember();
    // The rule is tied to the object name, so the tint and the rounded corners apply to the chip
    // and do not spread to the label and buttons inside it.
    chip->setStyleSheet(QStringLiteral("#shareURLChip { background: rgba(%1, %2, %3, 8%); border-radius: 8px; }")
                            .arg(fill.red())
                            .arg(fill.green())
                            .arg(fill.blue()));
    auto* layout = new QHBoxLayout(chip);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(8);
    auto* address = new MiddleElidedLabel(url, chip);
    address->setObjectName("shareURLLabel");
    address->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(address, 1);
    auto* copy = new QToolButton(chip);
    copy->setObjectName("shareCopyButton");
    copy->setAutoRaise(true);
    copy->setIcon(symbolIcon("doc.on.doc", palette().color(QPalette::WindowText), this));
    copy->setToolTip("Copy public URL");
    connect(copy, &QToolButton::clicked, this, &QMShareControl::copyURL);
    layout->addWidget(copy);
    auto* open = new QToolButton(chip);
    open->setObjectName("shareOpenButton");
    open->setAutoRaise(true);
    open->setIcon(symbolIcon("arrow.up.right.square", palette().color(QPalette::Link), this));
    open->setToolTip("Open in browser");
    // The same test as in openInBrowser, so the button is greyed out for exactly the addresses
    // that method would refuse. Copying stays possible for them.
    open->setEnabled(QMShareState::isOpenable(url.toStdString()));
    connect(open, &QToolButton::clicked, this, &QMShareControl::openInBrowser);
    layout->addWidget(open);
    return chip;
}

// A replaced part leaves the control at once; it is deleted once the event
// that replaced it (perhaps its own button's click) has been handled.
static void retire(QLayout* layout, QWidget* widget) {
    layout->removeWidget(widget);
    widget->hide();
    // Without a parent the control no longer deletes the widget, so the deferred deletion below is
    // what frees it.
    widget->setParent(nullptr);
    widget->deleteLater();
}

void QMShareControl::rebuild() {
    // The rows show the state alone and act on the model bound when clicked:
    // another server in the same state keeps them.
    const auto state = serverVM_ ? serverVM_->shareState() : QMShareState::idle();
    // The control is null only on the first run, when a button has to be made whatever madeFor_
    // holds at the start.
    if (control_ && madeFor_ == state) return;
    madeFor_ = state;
    if (control_) retire(header_, control_);
    control_ = makeControl();
    header_->addWidget(control_, 0, Qt::AlignVCenter);
    if (details_) {
        retire(column_, details_);
        // Must be reset, because idle and connecting create no new details; the retired widget
        // would otherwise be added to the column again at the end.
        details_ = nullptr;
    }
    if (!serverVM_) return;
    if (state.kind == QMShareState::Kind::shared) {
        details_ = new QWidget(this);
        auto* layout = new QVBoxLayout(details_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        layout->addWidget(makeURLChip(QString::fromStdString(state.url)));
        auto* note = new QLabel(QString::fromUtf8(noteText), details_);
        note->setObjectName("shareNote");
        note->setWordWrap(true);
        note->setFont(captionFont(font()));
        setTextColor(note, QPalette::WindowText, secondaryColor(palette()));
        layout->addWidget(note);
    } else if (state.kind == QMShareState::Kind::failed) {
        // The message goes through symbolLabel, which wraps it, so a long failure text grows
        // downwards below the header.
        details_ = symbolLabel("exclamationmark.triangle", QString::fromStdString(state.message),
                               captionFont(font()), kOrange, "shareWarning", this);
    }
    if (details_) column_->addWidget(details_);
}
