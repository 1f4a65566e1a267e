// qm-app-bench mail-fixtures DIR and mail-preview COUNT: the hostile mails,
// and the window's mailbox showing each of them (see QMAppBench.cpp).

#include "QMAppBenchSupport.hpp"

#include "Services/Mail/QMMailPreviewPage.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Mail/QMMailListModel.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "Views/Mail/QMMailCountLabel.hpp"
#include "Views/Mail/QMMailDetailView.hpp"
#include "Views/Mail/QMMailboxView.hpp"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QListView>
#include <QMainWindow>
#include <QTextDocument>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

// The full size is reserved first, so even 100000 copies are appended without the string being
// moved as it grows. Zero times gives an empty string.
std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

std::string base64Lines(const QByteArray& bytes) {
    const QByteArray encoded = bytes.toBase64();
    std::string out;
    // MIME allows at most 76 characters in a base64 line. 100 bytes encode to 136 characters,
    // giving one line of 76 and one of 60. Each line ends in CRLF, so the boundary that follows
    // starts on a line of its own; empty input gives no lines.
    for (qsizetype i = 0; i < encoded.size(); i += 76) out += encoded.mid(i, 76).toStdString() + "\r\n";
    return out;
}

// A message with a text part and an HTML part, and inline images by content id.
std::string message(const std::string& subject, const std::string& html,
                    const std::vector<std::pair<std::string, QByteArray>>& images = {}) {
    // The outer part "rel" holds the inner part "alt" (text and HTML) and then the images, so that
    // the HTML can refer to them. The boundaries are fixed words: the HTML must have no line
    // beginning with "--rel" or "--alt", or the message would be split there.
    std::string raw = "From: Shop <shop@example.test>\r\nTo: dev@example.test\r\nSubject: " + subject +
                      "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=rel\r\n\r\n"
                      "--rel\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n"
                      "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe text of " +
                      subject + "\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html +
                      "\r\n--alt--\r\n";
    // The angle brackets belong to the header only. Callers pass the bare id, such as logo@shop,
    // and the HTML names it as cid:logo@shop.
    for (const auto& [id, bytes] : images)
        raw += "--rel\r\nContent-Type: image/png\r\nContent-ID: <" + id +
               ">\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Lines(bytes);
    return raw + "--rel--\r\n";
}

// A picture in one colour; `mono` ones take a few kilobytes however large.
QByteArray png(int width, int height, QColor color, bool mono = false) {
    // One bit a pixel keeps a large picture cheap to make: 5000 by 5000 takes about 3 MB in memory
    // as Format_Mono, against 100 MB as RGB32.
    QImage image(width, height, mono ? QImage::Format_Mono : QImage::Format_RGB32);
    if (mono) {
        // A mono image has two palette entries. Both get the same colour, and fill(0) points every
        // pixel at the first.
        image.setColorTable({color.rgb(), color.rgb()});
        image.fill(0);
    } else {
        image.fill(color);
    }
    QByteArray bytes;
    // The buffer writes into `bytes` itself, so the encoded PNG is there once save() returns.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Each mail's subject, with the text its preview must show.
const std::map<std::string, std::string>& markers() {
    // The keys must equal the subjects given in qmBenchMailFixtures, since MailRun looks them up
    // by subject. A mail whose subject is not here is still measured, but its text is not checked.
    static const std::map<std::string, std::string> all{
        {"ordinary", "ORDINARY-END"},   {"tables-20", "DEEP-TABLES"}, {"tables-24-open", "OPEN-TABLES"},
        {"divs-100000", "DIVS-START"}, {"link", "LINK-AFTER"},         {"images-40", "IMAGES-END"},
        {"cells-9000", "CELLS-START"}};
    return all;
}

}  // namespace

int qmBenchMailFixtures(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::map<std::string, std::string> mails;
    // The peer: a newsletter as a project sends it.
    std::string newsletter = "<table width=\"100%\"><tr><td align=\"center\"><table width=\"600\">";
    for (int i = 0; i < 12; ++i)
        newsletter += "<tr><td><h2>Story " + std::to_string(i) +
                      "</h2><p>A few sentences about the story, with <a href=\"https://shop.test/s/" +
                      std::to_string(i) + "\">a link</a> and <b>some</b> <i>emphasis</i>.</p></td></tr>";
    newsletter += "<tr><td><img src=\"cid:logo@shop\" width=\"120\"></td></tr></table></td></tr></table><p>ORDINARY-END</p>";
    // The map key becomes the file's name and the first argument the subject; both are the same
    // word, which keeps files, reported figures and markers() in step.
    mails["ordinary"] = message("ordinary", newsletter, {{"logo@shop", png(240, 80, QColor(194, 65, 12))}});
    // Twenty tables inside one another, all closed, with the marker in the innermost cell: the
    // check passes only if the preview keeps the text at that depth.
    mails["tables-20"] = message("tables-20", repeat("<table><tr><td>", 20) + "DEEP-TABLES" + repeat("</td></tr></table>", 20));
    // None of these 24 tables is closed, and each level has an x of its own before the next table
    // opens.
    mails["tables-24-open"] = message("tables-24-open", repeat("<table><tr><td>x", 24) + "OPEN-TABLES");
    // The marker stands before the 100000 unclosed divs, so the check asks for the start of the
    // mail and not for the text at the bottom of the nesting.
    mails["divs-100000"] = message("divs-100000", "<p>DIVS-START</p>" + repeat("<div>", 100000) + "deep");
    // The marker comes after the link element, so finding it shows that the preview went on past
    // the stylesheet reference.
    mails["link"] = message("link", "<p>LINK-BEFORE</p><link rel=\"stylesheet\" href=\"https://evil.example/s.css\">"
                                    "<p>LINK-AFTER</p>");
    // Forty pictures of 5000 by 5000 pixels, each a few kilobytes of PNG (so
    // that the message passes whole through the daemon's socket).
    std::vector<std::pair<std::string, QByteArray>> images;
    // Encoded once and attached forty times under different ids. Each is 25 million pixels when
    // decoded, so the whole mail would come to 1000 million.
    const QByteArray big = png(5000, 5000, QColor(30, 90, 160), true);
    std::string tags;
    for (int i = 0; i < 40; ++i) {
        // Gives p0@shop to p39@shop. The same id goes into the image list and the tag, which is
        // what ties the two together.
        const std::string id = std::string("p").append(std::to_string(i)).append("@shop");
        images.emplace_back(id, big);
        tags += "<img src=\"cid:" + id + "\">";
    }
    mails["images-40"] = message("images-40", "<p>" + tags + "</p><p>IMAGES-END</p>", images);
    // 3000 rows of three cells make the 9000 of the name.
    mails["cells-9000"] = message("cells-9000", "<p>CELLS-START</p><table>" +
                                                    repeat("<tr><td>a</td><td>b</td><td>c</td></tr>", 3000) + "</table>");
    for (const auto& [name, raw] : mails) std::ofstream(folder / (name + ".eml"), std::ios::binary) << raw;
    return 0;
}

namespace {

// Waits for the mailbox to list the mails, selects one as a warm-up, then takes the rows in turn
// from 0. The stage is held in the fields: mailbox_ is null until the list is ready, and row_ is
// negative until measuring begins.
class MailRun : public QObject {
public:
    MailRun(QMainWindow* window, QMAppViewModel* state, int count, int* status)
        : QObject(window), window_(window), state_(state), count_(count), status_(status) {
        poll_.setInterval(10);
        connect(&poll_, &QTimer::timeout, this, [this] { step(); });
        poll_.start();
    }

private:
    void fail(const std::string& why) {
        std::fprintf(stderr, "mail-preview: %s\n", why.c_str());
        *status_ = 1;
        QApplication::quit();
    }

    // Each tick does what it can and returns; nothing here blocks, because the event loop being
    // measured is the one that calls it.
    void step() {
        const double now = probe_.now();
        if (!mailbox_) {
            if (now > 30000) return fail("the mailbox did not list the mails within 30 s");
            if (!state_->isStartupComplete()) return;
            state_->setSidebarSelection(QMSidebarSelection::mail());
            auto* page = window_->findChild<QMMailboxView*>();
            // At least count_ mails must be listed. If there are more, they are measured as well,
            // since the end of the run is judged by rowCount().
            if (!page || !page->isVisible() || page->listModel()->rowCount() < count_) return;
            mailbox_ = page;
            phaseStart_ = now;
            return;
        }
        if (row_ < 0) {
            // The message view is made at the first selection: a warm-up,
            // not measured.
            if (!warmedUp_) {
                warmedUp_ = true;
                // The last expected row, so that with more than one mail the later selection of
                // row 0 is a real change of message.
                mailbox_->list()->setCurrentIndex(mailbox_->listModel()->index(count_ - 1, 0));
                return;
            }
            // phaseStart_ is still the time the mailbox was found, so the 1500 ms cover the
            // warm-up selection too.
            if (!mailbox_->detail() || now - phaseStart_ < 1500) return;
            mailbox_->list()->clearSelection();
            // The order matters: the idle figure is read after the warm-up, and the peak is reset
            // before the first measured mail, so that neither start-up nor the warm-up raises the
            // reported peak.
            idleKB_ = qmbench::residentKB();
            qmbench::resetPeakMemory();
            // Must be set before select(), which reads row_.
            row_ = 0;
            select();
            return;
        }
        auto* detail = mailbox_->detail();
        const auto* wanted = mailbox_->listModel()->message(row_);
        if (!wanted) return fail("a listed message went away");
        // The ids are compared because the detail view may still hold the message selected before
        // this one.
        const bool shown = detail && detail->message().id == wanted->id;
        if (!shown || !detail->preview()->isSettled()) {
            if (now - selectedAt_ > 30000) return fail("\"" + wanted->subject + "\" was not shown within 30 s");
            return;
        }
        // Taken at the first settled tick only; select() puts it back to -1 for the next mail.
        if (settledAt_ < 0) settledAt_ = now;
        // A little longer: the turns just after the mail settled count too.
        if (now - settledAt_ < 300) return;
        const auto marker = markers().find(wanted->subject);
        const auto text = detail->preview()->page()->toPlainText();
        if (marker != markers().end() && !text.contains(QString::fromStdString(marker->second)))
            return fail("the preview of \"" + wanted->subject + "\" does not show " + marker->second);
        const auto* page = detail->preview();
        // Either count at zero fails the run: some of the forty pictures must have been decoded
        // and others replaced by placeholders.
        if (wanted->subject == "images-40" && (page->decodedPixels() == 0 || page->placeholderCount() == 0))
            return fail("the pictures of \"images-40\" were neither decoded nor held back");
        // The span runs from just before the selection to now, so it holds the layout, the images
        // coming in and the 300 ms after settling. With no samples the longest delay is 0, as
        // max_element's result could not be read then.
        const auto delays = probe_.delays(selectedAt_, now);
        const double longest = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
        std::printf("mail %s longest-ms %.2f decoded-pixels %lld placeholders %d\n", wanted->subject.c_str(), longest,
                    static_cast<long long>(detail->preview()->decodedPixels()), detail->preview()->placeholderCount());
        std::fflush(stdout);
        if (++row_ >= mailbox_->listModel()->rowCount()) {
            // VmHWM is the kernel's highest resident size for the process, here counted from the
            // reset before row 0.
            std::printf("idle-rss-kb %ld\npeak-rss-kb %ld\n", idleKB_, qmbench::statusKB("VmHWM"));
            std::fflush(stdout);
            poll_.stop();
            QApplication::quit();
            return;
        }
        select();
    }

    void select() {
        settledAt_ = -1;
        // The time is taken before the index changes, so that work done inside setCurrentIndex()
        // falls within the measured span.
        selectedAt_ = probe_.now();
        mailbox_->list()->setCurrentIndex(mailbox_->listModel()->index(row_, 0));
    }

    QMainWindow* window_;
    QMAppViewModel* state_;
    int count_;
    int* status_;
    qmbench::LoopProbe probe_;
    QTimer poll_;
    QMMailboxView* mailbox_ = nullptr;
    double phaseStart_ = 0;
    int row_ = -1;
    bool warmedUp_ = false;
    double selectedAt_ = 0;
    double settledAt_ = -1;
    long idleKB_ = 0;
};

}  // namespace

int qmBenchMailPreview(char** argv, int count) {
    return qmbench::runApplication(argv, [count](QMainWindow* window, QMAppViewModel* state, int* status) {
        new MailRun(window, state, count, status);
    });
}

namespace {

// The window while a burst of mail is caught: the longest turns of the GUI
// thread from the first message of the burst to the last, with the mailbox
// shown or another page.
class MailBurstRun : public QObject {
public:
    // The mail model is passed in because the caller finds it through the status bar; it must
    // outlive the run, which keeps only the pointer.
    MailBurstRun(QMainWindow* window, QMAppViewModel* state, QMMailViewModel* mail, int count, bool shown, int* status)
        : QObject(window), window_(window), state_(state), mail_(mail), count_(count), shown_(shown), status_(status) {
        poll_.setInterval(50);
        connect(&poll_, &QTimer::timeout, this, [this] { step(); });
        poll_.start();
    }

private:
    void fail(const std::string& why) {
        std::fprintf(stderr, "mail-burst: %s\n", why.c_str());
        *status_ = 1;
        QApplication::quit();
    }

    void step() {
        const double now = probe_.now();
        if (!ready_) {
            if (now > 30000) return fail("the window did not settle within 30 s");
            // The script is not told to send before mail_ reports that it is running, so that the
            // burst has something to receive it.
            if (!state_->isStartupComplete() || !state_->daemon() || !mail_->isRunning()) return;
            state_->setSidebarSelection(shown_ ? QMSidebarSelection::mail() : QMSidebarSelection::services());
            ready_ = true;
            readyAt_ = now;
            // The script starts the burst once it reads this line.
            std::printf("ready\n");
            // Standard output is buffered in blocks when it goes to a pipe; without the flush the
            // script would not see the line and no mail would come.
            std::fflush(stdout);
            return;
        }
        const auto& messages = mail_->messages();
        // Set once, at the first tick that sees a message; the measured span starts there. The
        // first 120 s limit counts from "ready", the 600 s one from this moment.
        if (firstAt_ < 0) {
            if (messages.empty()) {
                if (now - readyAt_ > 120000) return fail("no mail came within 120 s");
                return;
            }
            firstAt_ = now;
        }
        // Subjects are numbered from 0: a count of 500 ends with "burst-499". The sender must use
        // the same form.
        const std::string last = "burst-" + std::to_string(count_ - 1);
        // The list is expected to have its newest message at the front, and only that one is
        // looked at. The run therefore ends when the last mail heads the list, even if earlier
        // ones are no longer in it.
        if (messages.empty() || messages.front().subject != last) {
            if (now - firstAt_ > 600000) return fail("the burst was not all shown within 600 s");
            return;
        }
        const auto delays = probe_.delays(firstAt_, now);
        int over16 = 0, over100 = 0;
        double longest = 0;
        for (double delay : delays) {
            // A delay over 100 ms counts in both figures: 4, 20 and 130 ms give two over 16, one
            // over 100 and a longest of 130.
            over16 += delay > 16 ? 1 : 0;
            over100 += delay > 100 ? 1 : 0;
            longest = std::max(longest, delay);
        }
        const auto cpu = probe_.cpuTimes(firstAt_, now);
        const double longestCPU = cpu.empty() ? 0 : *std::max_element(cpu.begin(), cpu.end());
        // "listed" is the length of the list at the end, which is not compared with count_.
        std::printf("burst seconds %.1f turns-over-16ms %d turns-over-100ms %d longest-ms %.1f p99-ms %.2f listed %zu "
                    "longest-cpu-ms %.1f\n",
                    (now - firstAt_) / 1000, over16, over100, longest, qmbench::percentile(delays, 0.99),
                    messages.size(), longestCPU);
        std::fflush(stdout);
        poll_.stop();
        QApplication::quit();
    }

    QMainWindow* window_;
    QMAppViewModel* state_;
    QMMailViewModel* mail_;
    int count_;
    bool shown_;
    int* status_;
    qmbench::LoopProbe probe_;
    QTimer poll_;
    bool ready_ = false;
    double readyAt_ = 0;
    // Negative means that no message has been seen yet.
    double firstAt_ = -1;
};

}  // namespace

int qmBenchMailBurst(char** argv, int count, bool shown) {
    return qmbench::runApplication(argv, [count, shown](QMainWindow* window, QMAppViewModel* state, int* status) {
        // The status bar's mail line follows the window's mail model.
        auto* line = window->findChild<QMMailCountLabel*>(QStringLiteral("mailCount"));
        // Without the label there is no model to watch, so the run fails at once instead of
        // waiting out its limits.
        QMMailViewModel* model = line ? line->mail() : nullptr;
        if (!model) {
            std::fprintf(stderr, "mail-burst: no mail model\n");
            *status = 1;
            QApplication::quit();
            return;
        }
        new MailBurstRun(window, state, model, count, shown, status);
    });
}
