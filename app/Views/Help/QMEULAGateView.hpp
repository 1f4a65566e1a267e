#pragma once

// The full-window licence-agreement screen: the agreement's text, links to
// the privacy and terms pages, and "Agree and Continue", which emits
// accepted(). The owner stores the acceptance (QMEULA::accept) and swaps the
// gate for the main content.

#include "Models/Help/QMMarkdown.hpp"

#include <QUrl>
#include <QWidget>

#include <functional>
#include <vector>

class QMEULAGateView : public QWidget {
    Q_OBJECT
public:
    QMEULAGateView(const std::vector<QMMarkdown::Block>& blocks, QUrl privacyURL, QUrl termsURL,
                   QWidget* parent = nullptr);

    // How links are opened (the desktop's browser by default).
    void setURLOpener(std::function<void(const QUrl&)> opener) { openURL_ = std::move(opener); }

signals:
    void accepted();

private:
    std::function<void(const QUrl&)> openURL_;
};
