// The Environment, Routes and Logs tabs in the states people should look at,
// over a scratch state folder and project.

#include "QMGallery.hpp"

#include "Core/QMDate.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/ProjectTabs/QMEnvVarRow.hpp"
#include "Views/ProjectTabs/QMEnvironmentTab.hpp"
#include "Views/ProjectTabs/QMLogsTab.hpp"
#include "Views/ProjectTabs/QMRoutesTab.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an entry its own folder under the temp directory, emptied first so that a .env or
// config.json from an earlier run can't change the picture. Two entries must not share a name, as
// the second call would delete the files of the first.
fs::path scratch(const std::string& name) {
    const fs::path folder = fs::path(QDir::tempPath().toStdString()) / "qm-gallery-tabs" / name;
    // With an error code remove_all does not throw when the folder can't be deleted, while
    // create_directories below still throws if it fails.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder / "shop-api");
    // The variable holds for the whole process, so it names the folder of the latest call. host()
    // calls this before it makes the view model.
    qputenv("QM_STATE_DIR", QByteArray::fromStdString(folder.string()));
    return folder;
}

// The temporary stream closes at the end of the statement, so the text is on disk before a tab
// reads it. An existing file is overwritten.
void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// Runs the event loop until done() holds or five seconds have passed. A timeout is not reported:
// the caller goes on with the widget as it is.
void settle(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // One more pass delivers what the last step queued, such as a repaint, and also runs when
    // done() held from the start.
    QCoreApplication::processEvents();
}

QMEnvironmentVariable variable(std::string key, std::string value, std::optional<std::string> comment = {},
                               bool enabled = true) {
    QMEnvironmentVariable v;
    v.id = QMUUID::random();
    v.key = std::move(key);
    // An empty value stays empty and does not go through outside().
    v.value = value.empty() ? value : qm::gallery::outside(value);
    // Each line of a comment is a line of the file.
    if (comment) {
        // Wraps each line by itself and joins them with newlines again. For "Test mode key\nRotate
        // before launch" the first round finds end = 13, takes 13 characters and sets start to 14.
        // The second finds no newline, and substr cuts the oversized count down to the rest of the
        // text.
        std::string lines;
        std::size_t start = 0;
        for (auto end = comment->find('\n'); ; end = comment->find('\n', start)) {
            // start is 0 in the first round alone, so a newline goes between lines and not before
            // the first.
            if (start) lines += '\n';
            lines += qm::gallery::outside(comment->substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        v.comment = lines;
    }
    v.isEnabled = enabled;
    return v;
}

// A page holding a tab made over a project of a fresh application state.
template <class Make>
QWidget* host(const std::string& name, std::vector<QMEnvironmentVariable> variables, const std::string& envText,
              Make make, QSize size = QSize(860, 420)) {
    // Runs before the view model is made, since its stores are given paths in this folder.
    const auto folder = scratch(name);
    // Empty text means no .env at all, which is a different state from an empty file.
    if (!envText.empty()) write(folder / "shop-api" / ".env", envText);
    auto* page = new QWidget;
    page->resize(size);
    // The page is the parent of the state, so the state lives as long as the tab that refers to
    // it.
    auto* state = new QMAppViewModel(std::make_shared<QMPersistenceService>(folder / "config.json"),
                                     std::make_shared<QMSidebarLayoutStore>(folder),
                                     std::make_shared<QMUpdateCheckStore>(folder / "package-updates.json"),
                                     std::make_shared<QMPackageSnapshots>(folder / "PackageSnapshots"), page);
    QMProject project;
    project.id = QMUUID::random();
    project.name = qm::gallery::outside("shop-api");
    project.path = folder / "shop-api";
    project.port = 8080;
    project.environmentVariables = std::move(variables);
    // The project has to be in the state before serverViewModel() is asked for it below, because
    // the result is dereferenced at once.
    state->setProjects({project});
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    // make gets references to the project, the state and the server, and returns the tab. The
    // project is a local of this function, so its reference is good during the call and no longer.
    // The layout hands ownership of the tab to the page.
    layout->addWidget(make(project, *state, *state->serverViewModel(project)));
    return page;
}

const std::vector<QMEnvironmentVariable>& shopVariables() {
    // Built once, so the variables keep their ids across entries. Entries that need a different
    // list change a copy.
    static const std::vector<QMEnvironmentVariable> list{
        variable("DATABASE_URL", "postgresql://quillmere@127.0.0.1:5432/shop_api", std::string("Set by Quillmere")),
        variable("LOG_LEVEL", "debug"),
        variable("STRIPE_KEY", "sk_test_51H8", std::string("Test mode key\nRotate before launch"), false),
        variable("PORT", "8080"),
    };
    return list;
}

std::string shopFile() {
    using qm::gallery::outside;
    // Spells shopVariables() as .env text and must be kept in step with it: same order, same
    // values, each comment line as its own "# " line, and the disabled STRIPE_KEY as a
    // commented-out assignment. If one side changes alone, the entries meant to show matching data
    // show a difference.
    return "# " + outside("Set by Quillmere") + "\nDATABASE_URL=" +
           outside("postgresql://quillmere@127.0.0.1:5432/shop_api") + "\nLOG_LEVEL=" + outside("debug") + "\n# " +
           outside("Test mode key") + "\n# " + outside("Rotate before launch") + "\n# STRIPE_KEY=" +
           outside("sk_test_51H8") + "\nPORT=" + outside("8080") + "\n";
}

// The tab once it has read and compared .env (off the GUI thread).
QMEnvironmentTab* environment(const QMProject& p, QMAppViewModel& a, QMServerViewModel& s) {
    auto* tab = new QMEnvironmentTab(p, a, s);
    settle([tab] { return !tab->isReadingEnvFile(); });
    return tab;
}

// ---- Environment

QM_GALLERY_ENTRY("environment-tab-empty", [] { return host("env-empty", {}, "", environment); });
QM_GALLERY_ENTRY("environment-tab-empty-with-file", [] {
    return host("env-empty-file", {}, "LOG_LEVEL=" + qm::gallery::outside("debug") + "\nPORT=8080\n", environment);
});
QM_GALLERY_ENTRY("environment-tab-imported", [] {
    return host("env-imported", {}, "LOG_LEVEL=" + qm::gallery::outside("debug") + "\nPORT=8080\n", [](auto& p, auto& a, auto& s) {
        auto* tab = environment(p, a, s);
        tab->importFromEnv();
        // Waits a second time, so that a read started by the import is over before the tab is
        // shown.
        settle([tab] { return !tab->isReadingEnvFile(); });
        return tab;
    });
});
QM_GALLERY_ENTRY("environment-tab-empty-undo", [] {
    return host("env-empty-undo", {variable("API_KEY", "abc")}, "API_KEY=abc\n", [](auto& p, auto& a, auto& s) {
        auto* tab = environment(p, a, s);
        // Deletes the one variable in the list, which leaves the tab empty but with a deletion
        // just made.
        tab->deleteEnvVar(p.environmentVariables.front());
        return tab;
    });
});
QM_GALLERY_ENTRY("environment-tab-list", [] { return host("env-list", shopVariables(), shopFile(), environment); });
// A value too long to edit in its field (an inline CA bundle): its start,
// read-only; the rest of the rows as usual.
QM_GALLERY_ENTRY("environment-tab-long-value", [] {
    auto list = shopVariables();
    // Starts with 27 characters and grows by 48 a round, so it stops after 3125 rounds at 150,027
    // characters.
    std::string bundle = "-----BEGIN CERTIFICATE-----";
    while (bundle.size() < 150'000) bundle += "MIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBa";
    // Goes second, after DATABASE_URL, so the long row has ordinary rows on both sides. The file
    // has no such key.
    list.insert(list.begin() + 1, variable("SSL_CA_BUNDLE", qm::gallery::outside(bundle)));
    return host("env-long-value", list, shopFile(), environment);
});
QM_GALLERY_ENTRY("environment-tab-drift", [] {
    auto file = shopFile();
    // Built the same way as in shopFile() so that find() hits. Without a match replace() would
    // throw.
    const auto level = "LOG_LEVEL=" + qm::gallery::outside("debug");
    file.replace(file.find(level), level.size(), "LOG_LEVEL=" + qm::gallery::outside("trace"));
    // Two differences at once: LOG_LEVEL has another value in the file, and REDIS_URL is in the
    // file alone.
    return host("env-drift", shopVariables(), file + "REDIS_URL=redis://127.0.0.1:6379\n", environment);
});
QM_GALLERY_ENTRY("environment-tab-only-in-file", [] {
    return host("env-added", shopVariables(), shopFile() + "REDIS_URL=redis://127.0.0.1:6379\n", environment);
});
QM_GALLERY_ENTRY("environment-tab-stray-lines", [] {
    // The added line has an equals sign but no key in front of it.
    return host("env-stray", shopVariables(), shopFile() + "=leftover\n", environment);
});
QM_GALLERY_ENTRY("environment-tab-duplicates", [] {
    auto list = shopVariables();
    // The list now has LOG_LEVEL twice, as debug and as info, while the file has it once.
    list.push_back(variable("LOG_LEVEL", "info"));
    return host("env-duplicates", list, shopFile(), environment);
});
QM_GALLERY_ENTRY("environment-tab-deleted", [] {
    return host("env-deleted", shopVariables(), shopFile(), [](auto& p, auto& a, auto& s) {
        auto* tab = environment(p, a, s);
        // Index 1 is LOG_LEVEL, so the deleted row comes from the middle of the list.
        tab->deleteEnvVar(p.environmentVariables[1]);
        return tab;
    });
});
QM_GALLERY_ENTRY("environment-tab-no-file", [] {
    // The second variable has neither key nor value, like a row just added. The empty text leaves
    // the project without a .env.
    return host("env-no-file", {variable("LOG_LEVEL", "debug"), variable("", "")}, "", [](auto& p, auto& a, auto& s) {
        auto* tab = environment(p, a, s);
        // An hour is far longer than the picture takes, so what waits for the edit pause does not
        // happen meanwhile.
        tab->setEditPause(1h);
        return tab;
    });
});
QM_GALLERY_ENTRY("environment-comment-editor", [] {
    auto* editor = new QMCommentEditor(qm::gallery::outside("Rotate before launch"), [](std::optional<std::string>) {});
    // The cast makes the lambda return QWidget*, the type the other entries return.
    return static_cast<QWidget*>(editor);
});

// ---- Routes

using Outcome = QMVaporCommand::RoutesOutcome;

template <class Reader>
QWidget* routes(const std::string& name, Reader reader, QMServerStatus status = QMServerStatus::running,
                const QString& filter = {}) {
    return host(name, {}, "", [reader, status, filter](auto& p, auto& a, auto& s) {
        // server() is copied, changed and set back as a whole, before the tab is made, so the tab
        // starts out with the wanted status.
        auto record = s.server();
        record.status = status;
        s.setServer(record);
        auto* tab = new QMRoutesTab(p, a, s);
        // Has to be set before show(), so that a read begun by showing the tab uses this reader.
        tab->readRoutes = reader;
        tab->show();
        settle([tab] { return !tab->isLoading(); });
        // Set after loading has ended, so the filter works on a list that is already there.
        if (!filter.isEmpty()) tab->setFilter(filter);
        return tab;
    });
}

qm::async<Outcome> listed(QMProject) {
    using qm::gallery::outside;
    co_return Outcome::routes({{"GET", "/", std::nullopt},
                               {"GET", "/hello", outside("Says hello")},
                               {"GET", "/hello/:name", outside("Greets by name")},
                               {"POST", "/todos", std::nullopt},
                               {"PATCH", "/todos/:todoID", std::nullopt},
                               {"DELETE", "/todos/:todoID", std::nullopt},
                               {"GET", "/files/" + outside("**"), outside("Static files")}});
}
qm::async<Outcome> failing(QMProject) {
    // The failure is returned as an outcome and not thrown.
    co_return Outcome::failed(qm::gallery::outside("error: cannot find 'routes' in scope"));
}
// A successful read that finds no routes, as opposed to a failed one.
qm::async<Outcome> empty(QMProject) { co_return Outcome::routes({}); }
qm::async<Outcome> never(QMProject) {
    // Keeps the read pending for an hour, so the tab stays in its loading state.
    co_await qm::gui::sleep(std::chrono::hours(1));
    co_return Outcome::routes({});
}

QM_GALLERY_ENTRY("routes-tab-listed", [] { return routes("routes-listed", listed); });
QM_GALLERY_ENTRY("routes-tab-filtered", [] { return routes("routes-filtered", listed, QMServerStatus::running, "todo"); });
QM_GALLERY_ENTRY("routes-tab-failed", [] { return routes("routes-failed", failing); });
QM_GALLERY_ENTRY("routes-tab-none", [] { return routes("routes-none", empty); });
QM_GALLERY_ENTRY("routes-tab-building", [] { return routes("routes-building", listed, QMServerStatus::building); });
QM_GALLERY_ENTRY("routes-tab-reading", [] {
    // Does not go through routes(), whose settle() would wait its full five seconds for a read
    // that doesn't end.
    return host("routes-reading", {}, "", [](auto& p, auto& a, auto& s) {
        auto* tab = new QMRoutesTab(p, a, s);
        tab->readRoutes = never;
        tab->show();
        // A single pass lets the work queued by show() begin.
        QCoreApplication::processEvents();
        return tab;
    });
});

// ---- Logs

QMLogEntry request(QMHTTPMethod method, std::string path, std::int64_t status, double duration, int secondsAgo) {
    QMLogEntry e;
    e.id = QMUUID::random();
    // Counted back from now, so the entries look recent whenever the gallery runs.
    e.timestamp = qm::date::now() - std::chrono::seconds(secondsAgo);
    e.method = method;
    e.path = std::move(path);
    e.statusCode = status;
    e.duration = duration;
    e.source = QMLogSource::proxy;
    return e;
}

QWidget* logs(const std::string& name, QMServerStatus status, bool withEntries, const QString& filter = {}) {
    return host(name, {}, "", [status, withEntries, filter](auto& p, auto& a, auto& s) {
        auto record = s.server();
        record.status = status;
        s.setServer(record);
        // Entries are recorded before the tab is made and from oldest to newest, 50 seconds ago
        // down to 1.
        if (withEntries) {
            s.recordProxyEntry(request(QMHTTPMethod::get, "/", 200, 0.0032, 50));
            s.recordProxyEntry(request(QMHTTPMethod::post, "/api/todos", 201, 0.0184, 40));
            // A path long enough to test how the row handles lack of width.
            s.recordProxyEntry(request(QMHTTPMethod::get, "/api/todos/" + qm::gallery::outside("7F3A9C2E-1B4D-4E6F-8A0B-2C3D4E5F6A7B") + "/attachments/preview", 304, 0.0004, 30));
            s.recordProxyEntry(request(QMHTTPMethod::patch, "/api/todos/7", 422, 0.012, 20));
            s.recordProxyEntry(request(QMHTTPMethod::delete_, "/api/todos/7", 500, 1.42, 10));
            // Status 0 is no HTTP status: this row shows a request without a response code or a
            // duration.
            s.recordProxyEntry(request(QMHTTPMethod::options, "/api/todos", 0, 0, 5));
            s.recordProxyEntry(request(QMHTTPMethod::head, "/health", 200, 0.25, 1));
        }
        auto* tab = new QMLogsTab(p, a, s);
        if (!filter.isEmpty()) tab->setFilterPath(filter);
        return tab;
    });
}

QM_GALLERY_ENTRY("logs-tab-entries", [] { return logs("logs-entries", QMServerStatus::running, true); });
QM_GALLERY_ENTRY("logs-tab-empty-stopped", [] { return logs("logs-stopped", QMServerStatus::stopped, false); });
QM_GALLERY_ENTRY("logs-tab-empty-running", [] { return logs("logs-running", QMServerStatus::running, false); });
// None of the seven recorded paths contains "/admin", so the log has entries but the filter leaves
// no rows.
QM_GALLERY_ENTRY("logs-tab-filtered-out", [] { return logs("logs-filtered", QMServerStatus::running, true, "/admin"); });

}  // namespace
