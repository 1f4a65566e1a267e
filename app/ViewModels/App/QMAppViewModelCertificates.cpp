// Trust in the local certificate authority: who trusts it now, and the user's
// "Trust…", which adds it to the browsers' store (the user's NSS database,
// through certutil) and, after the administrator prompt, to the system bundle.
// Both read and write outside this process and may wait for the user, so they
// run off the GUI thread.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Platform/QMBrowserTrustStores.hpp"
#include "Services/Network/QMCertificateService.hpp"
#include "ViewModels/QMProperty.hpp"

namespace {

constexpr std::size_t caLimit = 64 * 1024;

QMCertificateService certificates(const qm::Executor& executor, const QMCATrustPlaces& places) {
    QMCertificateService::Options options;
    options.trustStore = places.browsers;
    return QMCertificateService(executor, places.sslFolder.empty() ? QMCertificateService::defaultDirectory()
                                                                   : places.sslFolder,
                                options);
}

std::optional<std::string> caPEM(const QMCertificateService& service) {
    std::error_code error;
    return qm::file::readBounded(service.caCertificateURL(), caLimit, error);
}

// The words for a browsers' store that did not take the authority.
std::string browsersRefused(const QMCertificateError& error) {
    std::int32_t status = 0;
    if (auto* keychain = std::get_if<QMCertificateError::KeychainError>(&error.kind())) status = keychain->status;
    if (auto* settings = std::get_if<QMCertificateError::TrustSettingsError>(&error.kind())) status = settings->status;
    if (status == -1)
        return "certutil couldn\u2019t be run, so your browsers don\u2019t trust Quillmere\u2019s local certificate "
               "authority. Install the libnss3-tools package, then choose Trust\u2026 again.";
    if (std::holds_alternative<QMCertificateError::InvalidCertificate>(error.kind()))
        return "Quillmere\u2019s local certificate authority is damaged: its certificate can\u2019t be read.";
    return "Your browsers\u2019 certificate store refused Quillmere\u2019s local certificate authority (certutil exit "
           "status " + std::to_string(status) + ").";
}

std::string systemRefused(const QMPrivilegedOutcome& outcome) {
    using Kind = QMPrivilegedOutcome::Kind;
    switch (outcome.kind) {
    case Kind::done: return {};
    case Kind::cancelled:
        return "The administrator prompt was cancelled, so the system\u2019s certificate bundle doesn\u2019t trust "
               "Quillmere\u2019s local certificate authority yet.";
    case Kind::refused:
        return "Your account wasn\u2019t given administrator rights (" + outcome.failure +
               "), so the system\u2019s certificate bundle doesn\u2019t trust Quillmere\u2019s local certificate "
               "authority yet.";
    case Kind::noPrompt:
        return "Adding Quillmere\u2019s local certificate authority to the system\u2019s certificate bundle needs an "
               "administrator prompt, which couldn\u2019t be shown: " + outcome.failure;
    case Kind::failed:
        return "Adding Quillmere\u2019s local certificate authority to the system\u2019s certificate bundle failed: " +
               outcome.failure + ".";
    }
    return {};
}

struct TrustRun {
    bool installed = false;
    bool browsers = false;
    bool systemWide = false;
    // The browsers' stores that do not trust the authority (when they can be told).
    std::vector<std::string> lackingBrowsers;
    // Some browsers' stores trust the authority, and those above do not.
    bool partly = false;
    std::vector<std::string> failures;
};

// The words naming the browsers that still lack the authority.
std::string lackingWords(const std::vector<std::string>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i)
        list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return list + (names.size() == 1 ? " doesn\u2019t" : " don\u2019t") +
           " trust Quillmere\u2019s local certificate authority yet.";
}

// The stores of every browser that do not trust the authority now; none when the
// store cannot tell them apart.
std::vector<std::string> lackingBrowsers(const QMCertificateService& service) {
    auto* browsers = dynamic_cast<QMBrowserTrustStores*>(service.trustStore().get());
    auto pem = caPEM(service);
    auto der = pem ? QMCertificateService::pemToDER(*pem) : std::nullopt;
    std::vector<std::string> names;
    if (!browsers || !der) return names;
    for (const auto& place : browsers->lacking(*der)) names.push_back(place.name);
    return names;
}

// Who trusts the authority now (certutil runs: blocking). Once the user has had
// one browser trust it, a browser's store that lacks it (a Firefox profile made
// since) is given it here, as "Trust…" would.
TrustRun readTrust(const qm::Executor& executor, const QMCATrustPlaces& places) {
    TrustRun run;
    auto service = certificates(executor, places);
    run.installed = service.isCAInstalled();
    if (!run.installed) return run;
    run.browsers = service.isCATrusted();
    auto* stores = dynamic_cast<QMBrowserTrustStores*>(service.trustStore().get());
    if (!run.browsers && stores) {
        run.lackingBrowsers = lackingBrowsers(service);
        if (!run.lackingBrowsers.empty() && run.lackingBrowsers.size() < stores->placesNow().size()) {
            try {
                service.trustCA();
            } catch (const QMCertificateError&) {
                // Said below: the stores that still lack it are named.
            }
            run.browsers = service.isCATrusted();
            run.lackingBrowsers = run.browsers ? std::vector<std::string>{} : lackingBrowsers(service);
            run.partly = !run.lackingBrowsers.empty();
        }
    }
    if (auto pem = caPEM(service)) run.systemWide = QMPrivilegedHelper(places.system).isTrustedSystemWide(*pem);
    return run;
}

qm::async<TrustRun> readTrustOnKit(qm::Executor executor, QMCATrustPlaces places) {
    std::function<TrustRun()> work = [executor, places] { return readTrust(executor, places); };
    co_return co_await qm::offThread(std::move(work));
}

qm::async<TrustRun> trustOnKit(qm::Executor executor, QMCATrustPlaces places) {
    std::function<TrustRun()> browsers = [executor, places] {
        TrustRun run;
        auto service = certificates(executor, places);
        run.installed = service.isCAInstalled();
        if (!run.installed) return run;
        try {
            service.trustCA();
        } catch (const QMCertificateError& error) {
            run.failures.push_back(browsersRefused(error));
        }
        if (auto lacking = lackingBrowsers(service); !lacking.empty()) run.failures.push_back(lackingWords(lacking));
        return run;
    };
    TrustRun run = co_await qm::offThread(std::move(browsers));
    if (!run.installed) {
        run.failures.push_back("Quillmere makes its local certificate authority with the first HTTPS domain; add one "
                               "first.");
        co_return run;
    }
    auto service = certificates(executor, places);
    auto pem = caPEM(service);
    QMPrivilegedHelper helper(places.system);
    if (!pem) {
        run.failures.push_back("Quillmere\u2019s local certificate authority is damaged: its certificate can\u2019t be "
                               "read.");
    } else if (!helper.isTrustedSystemWide(*pem)) {
        try {
            auto outcome = co_await helper.trustSystemWide(*pem);
            if (auto text = systemRefused(outcome); !text.empty()) run.failures.push_back(text);
        } catch (const std::invalid_argument&) {
            run.failures.push_back("Quillmere\u2019s local certificate authority is damaged: its certificate can\u2019t "
                                   "be read.");
        } catch (const std::system_error& error) {
            run.failures.push_back("The administrator prompt couldn\u2019t be started: " + std::string(error.what()) +
                                   ".");
        }
    }
    auto reading = readTrustOnKit(executor, places);
    auto after = co_await std::move(reading);
    run.browsers = after.browsers;
    run.systemWide = after.systemWide;
    co_return run;
}

}  // namespace

void QMAppViewModel::setCATrust(CATrustState state) {
    if (state.installed == caInstalled_ && state.browsers == caTrustedByBrowsers_ &&
        state.systemWide == caTrustedSystemWide_)
        return;
    caInstalled_ = state.installed;
    caTrustedByBrowsers_ = state.browsers;
    caTrustedSystemWide_ = state.systemWide;
    Q_EMIT caTrustChanged();
}

void QMAppViewModel::setIsTrustingCA(bool value) {
    qm::assignProperty(this, isTrustingCA_, value, &QMAppViewModel::isTrustingCAChanged);
}

void QMAppViewModel::setCATrustFailure(QMOptionalText value) {
    qm::assignProperty(this, caTrustFailure_, std::move(value), &QMAppViewModel::caTrustFailureChanged);
}

void QMAppViewModel::setCATrustOfferRequest(bool value) {
    qm::assignProperty(this, caTrustOfferRequest_, value, &QMAppViewModel::caTrustOfferRequestChanged);
}

qm::async<void> QMAppViewModel::refreshCATrust() {
    if (!kit_) co_return;
    QPointer<QMAppViewModel> self(this);
    auto reading = readTrustOnKit(*kit_, caTrustPlaces_);
    auto run = co_await qm::gui::awaitOn(*kit_, std::move(reading));
    if (!self) co_return;
    setCATrust({run.installed, run.browsers, run.systemWide});
    if (isTrustingCA_) co_return;
    // Some browsers trust the authority and others could not be given it: the
    // words name those that don't. Once all trust it, no failure is left to tell.
    if (run.partly) setCATrustFailure(lackingWords(run.lackingBrowsers));
    else if (isCATrusted()) setCATrustFailure(std::nullopt);
}

qm::async<void> QMAppViewModel::offerCATrustIfNeeded() {
    QPointer<QMAppViewModel> self(this);
    co_await refreshCATrust();
    if (!self) co_return;
    if (caInstalled_ && !isCATrusted()) setCATrustOfferRequest(true);
}

qm::async<bool> QMAppViewModel::trustLocalCertificateAuthority() {
    if (!kit_ || isTrustingCA_) co_return false;
    QPointer<QMAppViewModel> self(this);
    setIsTrustingCA(true);
    setCATrustFailure(std::nullopt);
    TrustRun run;
    try {
        auto trusting = trustOnKit(*kit_, caTrustPlaces_);
        run = co_await qm::gui::awaitOn(*kit_, std::move(trusting));
    } catch (...) {
        if (self) setIsTrustingCA(false);
        throw;
    }
    if (!self) co_return false;
    setCATrust({run.installed, run.browsers, run.systemWide});
    std::string failure;
    for (const auto& sentence : run.failures) failure += (failure.empty() ? "" : " ") + sentence;
    setCATrustFailure(failure.empty() ? std::nullopt : QMOptionalText(failure));
    setIsTrustingCA(false);
    co_return isCATrusted();
}
