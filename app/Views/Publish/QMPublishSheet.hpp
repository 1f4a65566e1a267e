#pragma once

// The sheet that puts a project on the Nimbrost hosting service: it packages
// the project and publishes it under a subdomain, or has the service deploy
// the latest commit of a site that deploys from git. It shows the form, then
// the run's progress with its build console, then success or failure; with no
// hosting key stored it offers to connect instead.
//
// A run outlives the sheet: closing the sheet does not stop it, and a run that
// succeeds records the subdomain and the date on the project as it is then.

#include "Models/QMProject.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Hosting/API/QMServerOptions.hpp"
#include "Services/Hosting/Publish/QMPublishService.hpp"
#include "Services/Hosting/Publish/QMPublishedSite.hpp"

#include <QDialog>
#include <QPointer>
#include <QUrl>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMAppViewModel;
class QMNimbrostAccount;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTimer;
class QToolButton;
class QVBoxLayout;

class QMPublishSheet : public QDialog {
public:
    // Publish from this computer, or deploy the latest commit of `git`.
    struct Mode {
        std::optional<QMPublishedSite::Git> git;
        static Mode publish() { return {}; }
        static Mode deployLatestCommit(QMPublishedSite::Git git) { return {std::move(git)}; }
        bool operator==(const Mode&) const = default;
    };
    struct SizePreset {
        const char* label;
        int memoryMB;
        int cpus;
        const char* cpuKind;
    };
    struct Region {
        const char* code;
        const char* label;
    };
    static const std::vector<SizePreset>& sizePresets();
    static const std::vector<Region>& regions();

    // Opens the sheet, window-modal over `parent`, for the project with this id
    // as it is now; none when there is no such project.
    static QMPublishSheet* open(QMAppViewModel* appVM, const QMUUID& projectID, QWidget* parent,
                                Mode mode = Mode::publish());

    QMPublishSheet(QMAppViewModel* appVM, QMProject project, Mode mode, QWidget* parent = nullptr);
    ~QMPublishSheet() override;

    // Any text as a subdomain: lower case, letters and numbers kept, runs of
    // anything else as one dash, never a dash first or last, at most 63 characters.
    static std::string sanitize(const std::string& text);
    // The proposal for a project never published: its sanitised name, "-app"
    // appended when that is 1 or 2 characters, "my-app" when nothing is left.
    static std::string defaultSubdomain(const std::string& name);
    // The user-perceived characters of a text (its length as the subdomain
    // rules count it, not its bytes).
    static int characterCount(const std::string& text);
    // The site's page in the service's dashboard (its home page when none can be formed).
    static QUrl dashboardURL(const std::string& subdomain);
    static QString unverifiedMessage(QMPublishService::UnverifiedReason reason);
    static bool isStageMarker(const std::string& line);

    const std::string& subdomain() const { return subdomain_; }
    // Sets the subdomain as the field would (sanitised) and checks it again.
    void setSubdomain(const std::string& text);
    QMPublishService* service() const { return service_.get(); }
    const std::optional<QMPublishService::PublishedStatus>& publishedStatus() const { return publishedStatus_; }
    const std::optional<QMGitConnection>& gitConnection() const { return gitConnection_; }
    const QMServerOptions& options() const { return options_; }
    bool database() const { return database_; }
    bool isRepublish() const;
    bool showsConsole() const;

    void startPublish();
    void startDeployLatestCommit();
    void resetAndRetry();
    // "Try Again": back to the form with the choices as they were.
    void tryAgain();

private:
    std::string apiKey() const;
    std::optional<QMPublishService::PublishedInfo> confirmedInfo() const;
    std::optional<QMPublishService::UnverifiedReason> unverifiedReason() const;
    void adopt(std::shared_ptr<QMPublishService> service);
    void runStatusCheck();
    void showContent();
    void updateForm();
    void rebuildPhaseView();
    void rebuildMissingKey();
    void updateConsole();
    // Adds up to a turn's share of the queued lines to the console.
    void feedConsole();
    void updateWidth();
    QWidget* makeForm();
    QWidget* makeServerOptions();
    QWidget* makeDeployForm();
    QWidget* makeConsole();
    void selectMatchingPreset();

    QPointer<QMAppViewModel> appVM_;
    QMNimbrostAccount& account_;
    QMProject project_;
    Mode mode_;
    std::string subdomain_;
    std::shared_ptr<QMPublishService> service_;
    std::size_t serviceObserver_ = 0;
    QMServerOptions options_ = QMServerOptions::standard();
    bool database_ = false;
    std::optional<QMPublishService::PublishedStatus> publishedStatus_;
    std::optional<QMGitConnection> gitConnection_;
    QMTask statusCheck_;

    QVBoxLayout* contentLayout_ = nullptr;
    QWidget* missingKey_ = nullptr;
    QWidget* phaseView_ = nullptr;
    QWidget* form_ = nullptr;
    QWidget* deployForm_ = nullptr;
    QLineEdit* subdomainField_ = nullptr;
    QWidget* statusLine_ = nullptr;
    QWidget* gitRow_ = nullptr;
    QToolButton* optionsToggle_ = nullptr;
    QWidget* serverOptions_ = nullptr;
    QComboBox* sizePicker_ = nullptr;
    QComboBox* regionPicker_ = nullptr;
    QSpinBox* machines_ = nullptr;
    QLabel* machinesLabel_ = nullptr;
    QCheckBox* alwaysOn_ = nullptr;
    QCheckBox* dedicatedIPv4_ = nullptr;
    QCheckBox* addDatabase_ = nullptr;
    QPushButton* publishButton_ = nullptr;
    QPlainTextEdit* console_ = nullptr;
    std::uint64_t consoleShown_ = 0;
    // Lines on their way into the console, a bounded number a turn; when
    // `clearsConsole_`, what the console shows is replaced by them.
    std::deque<std::string> consoleQueue_;
    bool clearsConsole_ = false;
    bool consoleFeedScheduled_ = false;
    QTimer* clock_ = nullptr;
    QLabel* elapsed_ = nullptr;
};
