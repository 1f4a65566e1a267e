#pragma once

// The release-notes window: the releases the developer has not seen yet (or
// the current one), a link to the full changelog and "Continue". Opening it
// marks the pending notes as seen. Created once and raised when opened again;
// its object name is its window id.

#include "KZWhatsNew.hpp"

#include <QColor>
#include <QDialog>
#include <QUrl>

#include <functional>
#include <optional>

class QLabel;
class QTextBrowser;

class KZWhatsNewWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* defaultID = "whatsnew";

    KZWhatsNewWindow(KZWhatsNew& whatsNew, QString appName, QColor accent, QUrl changelogURL,
                     QString id = QString::fromUtf8(defaultID), std::optional<QColor> fill = std::nullopt,
                     QWidget* parent = nullptr);

    // How the changelog link is opened (the desktop's browser by default).
    void setURLOpener(std::function<void(const QUrl&)> opener) { openURL_ = std::move(opener); }

    // Shows the notes as they stand now; done on every show.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    KZWhatsNew& whatsNew_;
    QString appName_;
    QUrl changelogURL_;
    std::function<void(const QUrl&)> openURL_;
    QLabel* subtitle_ = nullptr;
    QTextBrowser* notes_ = nullptr;
};
