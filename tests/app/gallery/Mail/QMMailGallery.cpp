// The mailbox empty and with a selected HTML mail, the message view with the
// link status bar over the preview for a link that leaves this machine and
// for one that will not open, a mail shown simplified, a long report shown
// whole (scrolled to its end), and a message too large to fetch whole.

#include "QMGallery.hpp"

#include "Protocol/QMMailTransfer.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Mail/QMMailParser.hpp"
#include "Services/Mail/QMMailPreviewPage.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "Views/Mail/QMMailDetailView.hpp"
#include "Views/Mail/QMMailPreviewView.hpp"
#include "Views/Mail/QMMailboxView.hpp"
#include "Views/Widgets/QMElidedLabel.hpp"

#include <QCoreApplication>
#include <QListView>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace {

// What a page of the gallery keeps alive: the settings, the mail folder and
// the kit thread (stopped after the model that uses it is gone).
class Holder : public QObject {
public:
    explicit Holder(QObject* parent) : QObject(parent) {}
    ~Holder() override { kit.stop(); }
    QTemporaryDir folder;
    QMKitThread kit;
};

class Settings : public QMPreferenceStore {
public:
    std::optional<Value> object(const std::string& key) const override {
        auto it = values_.find(key);
        return it == values_.end() ? std::nullopt : std::optional(it->second);
    }
    void set(const std::optional<Value>& value, const std::string& key) override {
        if (value) values_[key] = *value;
    }
    void registerDefaults(const std::map<std::string, Value>&) override {}

private:
    std::map<std::string, Value> values_;
};

Settings& settings() {
    static Settings store;
    return store;
}

const std::string welcomeHTML =
    "<h2 style=\"color:#c2410c\">Welcome to Trailhead Outfitters!</h2>"
    "<p>Hi Sam,</p><p>Thanks for creating an account. Confirm your address to start ordering:</p>"
    "<p><a href=\"https://trailhead-outfitters.com/confirm?token=8f2c\">Confirm my email</a></p>"
    "<p>Questions? Write to <a href=\"mailto:help@trailhead.test\">help@trailhead.test</a> or visit "
    "<a href=\"http://trailhead.test/account\">your account</a>.</p>"
    "<p style=\"color:#888\">Trailhead Outfitters \u00b7 12 Ridge Road</p>";

// A text as a quoted string of a header.
std::string quotedString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
}

// `from` is a display name and an address; the hostile gallery makes the
// subject, the name and the attachment's file name carry markup, and the HTML
// name a local image.
std::string raw(const std::string& subject, const std::string& name, const std::string& address,
                const std::string& html) {
    using qm::gallery::outside;
    // A name with markup in it needs quoting; an ordinary one stays as mail has it.
    const std::string shownName = qm::gallery::hostile().on ? quotedString(outside(name)) : name;
    std::string text = "From: " + shownName + " <" + address +
                       ">\r\nTo: sam@example.test\r\nSubject: " + outside(subject) + "\r\nMIME-Version: 1.0\r\n";
    if (html.empty()) return text + "Content-Type: text/plain\r\n\r\nYour order #1042 has shipped.\r\n";
    const std::string image = qm::gallery::hostile().on
                                  ? "<img src=\"" + qm::gallery::hostile().probeFolder + "/image.png\">"
                                  : std::string();
    return text +
           "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
           html + image +
           "\r\n--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=" +
           quotedString(outside("welcome-guide.pdf")) +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQgZ3VpZGUgZ3VpZGUgZ3VpZGU=\r\n--m--\r\n";
}

QMMailMessage caught(const std::string& text, int minutesAgo) {
    auto message = QMMailParser::parse(text, "noreply@example.test", qm::date::now());
    message.receivedAt = qm::date::now() - std::chrono::minutes(minutesAgo);
    return message;
}

void turnUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Shown off screen until the message's page is laid out (away from the GUI
// thread) at the width it is shown at.
QWidget* laidOut(QWidget* shown, QMMailDetailView* detail) {
    shown->setAttribute(Qt::WA_DontShowOnScreen, true);
    shown->show();
    turnUntil([&] { return detail->preview()->isSettled(); });
    return shown;
}

QWidget* mailbox(bool withMail) {
    auto* frame = new QWidget;
    frame->resize(1100, 640);
    // The model goes before the kit thread it uses: children go in order.
    auto* holder = new Holder(nullptr);
    QMMailStore store(std::filesystem::path(holder->folder.path().toStdString()));
    auto* mail = new QMMailViewModel(store, holder->kit.executor(), frame);
    holder->setParent(frame);
    QMMailStatus status;
    status.isRunning = true;
    status.port = 1025;
    mail->applyDaemonMailStatus(status);
    auto* page = new QMMailboxView(mail, settings(), QMMailLinkDecider{[](const QUrl&) {}}, frame);
    page->resize(frame->size());
    if (!withMail) return frame;
    const std::vector<QMMailMessage> inbox = {
        caught(raw("Your order #1042 has shipped", "Trailhead Orders", "orders@trailhead.test", ""), 2),
        caught(raw("Reset your password", "Trailhead", "security@trailhead.test", "<p>Reset it <a href=\"http://trailhead.test/reset\">here</a>.</p>"), 25),
        caught(raw("Welcome to Trailhead Outfitters!", "Trailhead", "hello@trailhead.test", welcomeHTML), 60 * 26),
    };
    for (auto it = inbox.rbegin(); it != inbox.rend(); ++it) {
        store.save(*it);
        mail->applyDaemonCapture(*it);
    }
    mail->markRead(inbox[2].id);
    mail->setSelectedMessageID(inbox[2].id);
    turnUntil([&] { return page->detail() && page->detail()->isVisibleTo(page); });
    return page->detail() ? laidOut(frame, page->detail()) : frame;
}

QWidget* hovering(const std::string& href) {
    auto message = caught(raw("Welcome to Trailhead Outfitters!", "Trailhead", "hello@trailhead.test", welcomeHTML), 5);
    auto* view = new QMMailDetailView(message, {}, QMMailLinkDecider{[](const QUrl&) {}});
    view->resize(760, 560);
    laidOut(view, view);
    view->preview()->setHoveredLink(QMMailLink::make(href));
    return view;
}

// A mail whose layout nests too deeply to lay out at once: shown flattened,
// under the notice that says so.
QWidget* simplified() {
    std::string html;
    for (int i = 0; i < 12; ++i) html += "<table><tr><td>";
    html += welcomeHTML;
    for (int i = 0; i < 12; ++i) html += "</td></tr></table>";
    auto message = caught(raw("Welcome to Trailhead Outfitters!", "Trailhead", "hello@trailhead.test", html), 5);
    auto* view = new QMMailDetailView(message, {}, QMMailLinkDecider{[](const QUrl&) {}});
    view->resize(760, 560);
    return laidOut(view, view);
}

// A mail with more attachments than its list shows at once (one with a name
// longer than its row): the list scrolls, the body keeps its room.
QWidget* manyAttachments() {
    std::string text = raw("Your photos from the trail", "Trailhead", "photos@trailhead.test", welcomeHTML);
    text.erase(text.rfind("--m--"));
    for (int i = 1; i <= 24; ++i) {
        const std::string name = i == 1 ? "trailhead-outfitters-summer-hike-group-photo-at-the-ridge-overlook-full-size.jpg"
                                        : "photo-" + std::to_string(i) + ".jpg";
        text += "--m\r\nContent-Type: image/jpeg\r\nContent-Disposition: attachment; filename=" +
                quotedString(qm::gallery::outside(name)) + "\r\nContent-Transfer-Encoding: base64\r\n\r\n/9j/4AAQ\r\n";
    }
    text += "--m--\r\n";
    auto* view = new QMMailDetailView(caught(text, 5), {}, QMMailLinkDecider{[](const QUrl&) {}});
    view->resize(760, 560);
    laidOut(view, view);
    // The rows past the first few come a piece a turn.
    turnUntil([&] { return view->findChildren<QMElidedLabel*>(QStringLiteral("attachmentName")).size() == 24; });
    return view;
}

// A report of 300 rows of five cells, shown whole: the picture is of its end.
QWidget* longReport() {
    std::string html = "<h2 style=\"color:#c2410c\">Weekly orders</h2><table border=\"1\" cellspacing=\"0\" "
                       "cellpadding=\"4\"><tr><th>Order</th><th>Customer</th><th>Items</th><th>Total</th><th>Status</th></tr>";
    const char* customers[] = {"Sam Rivera", "Ada Park", "Lee Chen", "Noor Haddad", "Iris Okafor"};
    const char* statuses[] = {"Shipped", "Packed", "Paid", "Delivered"};
    for (int row = 0; row < 300; ++row)
        html += "<tr><td>#" + std::to_string(1042 + row) + "</td><td>" + customers[row % 5] + "</td><td>" +
                std::to_string(1 + row % 4) + "</td><td>$" + std::to_string(20 + (row * 37) % 180) + ".00</td><td>" +
                statuses[row % 4] + "</td></tr>";
    html += "</table><p>That is all 300 orders of the week. <a href=\"https://trailhead.test/orders\">See them all</a>.</p>";
    auto message = caught(raw("Weekly orders report", "Trailhead Reports", "reports@trailhead.test", html), 5);
    auto* view = new QMMailDetailView(message, {}, QMMailLinkDecider{[](const QUrl&) {}});
    view->resize(760, 560);
    view->setAttribute(Qt::WA_DontShowOnScreen, true);
    view->show();
    turnUntil([&] { return view->preview()->isSettled(); }, std::chrono::seconds(30));
    auto* bar = view->previewView()->verticalScrollBar();
    bar->setValue(bar->maximum());
    return view;
}

// A message too large to fetch whole, as its summary: the header says so.
QWidget* partialSummary() {
    std::string text = raw("Your photos from the trail", "Trailhead", "photos@trailhead.test", welcomeHTML);
    text.erase(text.rfind("--m--"));
    for (int i = 1; i <= 40; ++i)
        text += "--m\r\nContent-Type: image/jpeg\r\nContent-Disposition: attachment; filename=" +
                quotedString(qm::gallery::outside("ridge-overlook-photo-" + std::to_string(i) + ".jpg")) +
                "\r\nContent-Transfer-Encoding: base64\r\n\r\n/9j/4AAQ\r\n";
    text += "--m--\r\n";
    auto* view = new QMMailDetailView(qm::mail::summaryWithin(caught(text, 5), 2400), {},
                                      QMMailLinkDecider{[](const QUrl&) {}});
    view->resize(760, 560);
    return laidOut(view, view);
}

}  // namespace

QM_GALLERY_ENTRY("mail-long-report", longReport);
QM_GALLERY_ENTRY("mail-partial-summary", partialSummary);
QM_GALLERY_ENTRY("mail-many-attachments", manyAttachments);
QM_GALLERY_ENTRY("mail-simplified", simplified);
QM_GALLERY_ENTRY("mailbox-empty", [] { return mailbox(false); });
QM_GALLERY_ENTRY("mailbox-html-selected", [] { return mailbox(true); });
QM_GALLERY_ENTRY("mail-link-status-leaves-this-machine",
                 [] { return hovering("https://trailhead-outfitters.com/confirm?token=8f2c"); });
QM_GALLERY_ENTRY("mail-link-status-local", [] { return hovering("http://trailhead.test/account"); });
QM_GALLERY_ENTRY("mail-link-status-blocked", [] { return hovering("javascript:alert(document.cookie)"); });
