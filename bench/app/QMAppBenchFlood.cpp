// qm-app-bench loglines SECONDS: the window while the selected project's
// server floods its console (see QMAppBench.cpp).

#include "QMAppBenchSupport.hpp"

#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"

#include <QApplication>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QToolButton>

#include <functional>
#include <memory>
#include <regex>

namespace {

// The number in a request line "… GET /items/<n> …"; -1 for other lines.
long long itemNumber(const std::string& line) {
    // Being static, the pattern is compiled on the first call only; the function runs for each
    // line counted as received.
    static const std::regex item("/items/([0-9]+)");
    std::smatch match;
    // "GET /items/482" gives 482. The -1 of other lines leaves newest_ as it is, since that is
    // only ever raised by std::max.
    return std::regex_search(line, match, item) ? std::stoll(match[1]) : -1;
}

// The run, step by step on the GUI thread's event loop.
class FloodRun : public QObject {
public:
    // The window is the QObject parent and deletes the run with it. `status` must outlive the run,
    // because fail() writes through it.
    FloodRun(QMainWindow* window, QMAppViewModel* state, double seconds, int* status)
        : QObject(window), window_(window), state_(state), seconds_(seconds), status_(status) {
        poll_.setInterval(20);
        connect(&poll_, &QTimer::timeout, this, [this] { step(); });
        poll_.start();
        memory_.setInterval(100);
        // Only set up here: the idle phase starts this timer, so the peak leaves out start-up.
        connect(&memory_, &QTimer::timeout, this, [this] { peakKB_ = std::max(peakKB_, qmbench::residentKB()); });
    }

private:
    // The phases run in this order and never go back. Each change sets phaseStart_ to the tick's
    // time, from which the next phase counts its waits.
    enum class Phase { connecting, idle, starting, warming, flooding, stopping };

    // quit() only asks the event loop to end, so callers must return at once, as `return
    // fail(...)` does.
    void fail(const char* why) {
        std::fprintf(stderr, "loglines: %s\n", why);
        *status_ = 1;
        QApplication::quit();
    }

    // One tick handles one phase; a condition not yet met just returns and is tested again 20 ms
    // later. All times are milliseconds on the probe's clock, so they can be passed straight to
    // probe_.delays().
    void step() {
        const double now = probe_.now();
        switch (phase_) {
        case Phase::connecting: {
            if (now > 30000) return fail("no project from the daemon within 30 s");
            if (!state_->isStartupComplete() || !state_->daemon() || state_->projects().empty()) return;
            // A copy, because the same project is needed later to start and stop its server,
            // whatever happens to the list meanwhile.
            project_ = state_->projects().front();
            state_->setSidebarSelection(QMSidebarSelection::project(project_.id));
            server_ = state_->serverViewModel(project_);
            // Lines reaching the model, and those skipped on the way.
            connect(server_, &QMServerViewModel::consoleLineAppended, this, [this](const QString& line) {
                if (line.startsWith(QLatin1String("[Quillmere] "))) {
                    // "[Quillmere] 120 console lines ..." has "120" as its field 1 and "console
                    // lines" as fields 2 to 3, so 120 is added. Other notices with this prefix
                    // count as neither received nor skipped.
                    if (line.section(QLatin1Char(' '), 2, 3) == QLatin1String("console lines"))
                        skipped_ += line.section(QLatin1Char(' '), 1, 1).toLongLong();
                    return;
                }
                ++received_;
                newest_ = std::max(newest_, itemNumber(line.toStdString()));
            });
            phase_ = Phase::idle;
            phaseStart_ = now;
            return;
        }
        // This block runs on every tick of the phase but clicks only an unchecked toggle, so later
        // ticks do not close the console again.
        case Phase::idle: {
            // The console is open, as a developer watching the server has it.
            if (auto* toggle = window_->findChild<QToolButton*>(QStringLiteral("consoleToggle"));
                toggle && toggle->isVisible() && !toggle->isChecked())
                toggle->click();
            if (now - phaseStart_ < 1500) return;
            // The first 500 ms are left out, so that opening the console does not count as idle;
            // about a second of samples remains.
            idle_ = qmbench::percentile(probe_.delays(phaseStart_ + 500, now), 0.99);
            idleKB_ = qmbench::residentKB();
            peakKB_ = idleKB_;
            memory_.start();
            state_->perform(QMAppViewModel::ServerBatchAction::start, {project_});
            phase_ = Phase::starting;
            phaseStart_ = now;
            return;
        }
        case Phase::starting:
            if (now - phaseStart_ > 30000) return fail("the server did not run within 30 s");
            // A running status is not enough: 100 lines must have come through before the warm-up
            // begins.
            if (server_->status() != QMServerStatus::running || received_ < 100) return;
            phase_ = Phase::warming;
            phaseStart_ = now;
            return;
        case Phase::warming:
            if (now - phaseStart_ < 500) return;
            // Skipped lines belong to the server's output too. With 8000 received and skipped here
            // and 58000 at the end, 50000 arrived; over 5 s that is 10000 a second.
            firstReceived_ = received_ + skipped_;
            phase_ = Phase::flooding;
            phaseStart_ = now;
            return;
        case Phase::flooding: {
            if (now - phaseStart_ < seconds_ * 1000) return;
            busy_ = qmbench::percentile(probe_.delays(phaseStart_, now), 0.99);
            // The measured time, not seconds_, since the tick that ends the phase may come late.
            const double elapsed = (now - phaseStart_) / 1000;
            const auto arrived = static_cast<double>(received_ + skipped_ - firstReceived_);
            // The console shows the newest lines: its last line is a request
            // at most half a second of output older than the newest received.
            long long shownNewest = -1;
            // shownNewest stays -1 if the console is missing or hidden, or if its last line is no
            // request.
            if (auto* lines = window_->findChild<QPlainTextEdit*>(QStringLiteral("consoleLines")); lines && lines->isVisible())
                shownNewest = itemNumber(lines->document()->lastBlock().text().toStdString());
            std::printf("lines-per-second %.0f\nskipped %lld\np99-ms %.2f\nidle-p99-ms %.2f\nidle-rss-kb %ld\n"
                        "peak-rss-kb %ld\nnewest-received %lld\nnewest-shown %lld\n",
                        arrived / elapsed, skipped_, busy_, idle_, idleKB_, peakKB_, newest_, shownNewest);
            std::fflush(stdout);
            // The checks follow the printing, so a failed run still leaves its figures.
            if (arrived <= 0) return fail("no console lines arrived");
            if (shownNewest < 0) return fail("the console shows no request line");
            state_->perform(QMAppViewModel::ServerBatchAction::stop, {project_});
            phase_ = Phase::stopping;
            phaseStart_ = now;
            return;
        }
        case Phase::stopping:
            // A server that has not stopped after 10 s ends the run without failing it, as the
            // figures are already out.
            if (server_->status() == QMServerStatus::stopped || now - phaseStart_ > 10000) {
                poll_.stop();
                QApplication::quit();
            }
            return;
        }
    }

    QMainWindow* window_;
    QMAppViewModel* state_;
    double seconds_;
    int* status_;
    qmbench::LoopProbe probe_;
    QTimer poll_;
    QTimer memory_;
    Phase phase_ = Phase::connecting;
    double phaseStart_ = 0;
    QMProject project_;
    // Null until the connecting phase has found the project; later phases use it unchecked.
    QMServerViewModel* server_ = nullptr;
    long long received_ = 0;
    long long skipped_ = 0;
    long long firstReceived_ = 0;
    long long newest_ = -1;
    double idle_ = 0;
    double busy_ = 0;
    long idleKB_ = 0;
    long peakKB_ = 0;
};

}  // namespace

int qmBenchLoglines(char** argv, double seconds) {
    return qmbench::runApplication(argv, [seconds](QMainWindow* window, QMAppViewModel* state, int* status) {
        new FloodRun(window, state, seconds, status);
    });
}
