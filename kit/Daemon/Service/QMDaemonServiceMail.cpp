// The mail catcher in the daemon service: switched on and off from the shared
// settings, every caught message stored before it is acknowledged (the folder
// keeps the newest 500) and announced, and the catcher's state reported. The
// work that grows with the mail (parses, fits, prunes, clears, the catcher's
// stop) runs off the strand; the announcer keeps the events in the order of
// the folder's changes.

#include "Daemon/Service/QMDaemonService.hpp"

#include "Protocol/QMMailTransfer.hpp"
#include "Models/Env/QMEnvVarMerge.hpp"
#include "Services/Mail/QMMailAnnouncer.hpp"
#include "Services/Mail/QMMailCatch.hpp"
#include "Services/Mail/QMMailParser.hpp"
#include "Services/Mail/QMSMTPServer.hpp"
#include "Services/Network/QMLoopbackListener.hpp"
#include "Services/Support/QMDefaults.hpp"

#include <algorithm>
#include <charconv>

namespace asio = boost::asio;

namespace {

constexpr const char* mailEnabledKey = "qm.mailEnabled";
constexpr const char* mailPortKey = "qm.mailSMTPPort";

bool mailEnabledSetting() {
    auto value = QMDefaults::store().object(mailEnabledKey);
    return !(value && value->is_boolean()) || value->get<bool>();
}

// A whole decimal number with an optional sign and nothing else.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Too many digits for any port: as far out of range as the sign says.
    if (error != std::errc() || end != text.data() + text.size() || magnitude > 1'000'000'000ULL)
        return negative ? INT64_MIN : INT64_MAX;
    auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

}  // namespace

std::uint16_t QMDaemonService::mailPortFromSetting(const std::optional<QMPreferenceStore::Value>& value,
                                                   std::uint16_t fallback) {
    std::optional<std::int64_t> port;
    if (value && value->is_string()) port = decimalInteger(value->get<std::string>());
    if (!port && value && value->is_number_integer()) port = value->get<std::int64_t>();
    if (!port) return fallback;
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(*port, 0, 65535));
}

std::uint16_t QMDaemonService::configuredMailPort() const {
    // The setting only when it was set: a default the application registers for
    // its settings window must not hide the port this service was given
    // (QM_MAIL_PORT), which is the one to use when the user chose none.
    return mailPortFromSetting(QMDefaults::store().storedObject(mailPortKey), mailCatcher_->preferredPort());
}

qm::async<void> QMDaemonService::startMailCatcher() {
    if (mailTask_) co_return;
    if (!mailEnabledSetting()) {
        mailStartError_.reset();
        emit(QMEvent::mailStatusChanged(mailStatus()));
        co_return;
    }
    auto port = configuredMailPort();
    std::optional<std::string> failure;
    try {
        co_await mailCatcher_->start(port);
    } catch (const std::exception& error) {
        failure = qm::listener::errorText(error);
    }
    if (failure) {
        mailStartError_ = *failure;
        log("mail catcher failed to start \u2014 " + *failure);
        emit(QMEvent::mailStatusChanged(mailStatus()));
        co_return;
    }
    // Another start may have finished while this one waited for its listener.
    if (mailTask_) co_return;
    mailStartError_.reset();
    emit(QMEvent::mailStatusChanged(mailStatus()));

    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    mailTask_ = cancelled;
    auto read = [](std::weak_ptr<QMDaemonService> weak, std::shared_ptr<QMMailMessageStream> messages,
                   std::shared_ptr<QMMailAnnouncer> announcer, std::shared_ptr<std::atomic<bool>> cancelled,
                   qm::Executor worker) -> qm::async<void> {
        while (!cancelled->load()) {
            auto first = co_await messages->nextPending();
            // A message taken from the stream is handled even when the task was
            // cancelled meanwhile: the next reader would never see it.
            if (!first) continue;
            co_await announceBatch(std::move(*first), messages, announcer, cancelled, worker);
            auto service = weak.lock();
            if (!service) co_return;
            service->emitMailEvents();
        }
    };
    // Counted until it has ended, so that a shutdown (or a new reader) can wait
    // for it: a reader left suspended on the stream would outlive the loop it
    // runs on.
    ++mailReaders_;
    asio::co_spawn(strand_,
                   read(weak_from_this(), mailCatcher_->messages(), mailAnnouncer_, cancelled,
                        mailWork_.executors().front()),
                   [weak = weak_from_this()](std::exception_ptr) {
                       if (auto service = weak.lock()) {
                           --service->mailReaders_;
                           service->mailReadersEnded_.cancel();
                       }
                   });
}

qm::async<void> QMDaemonService::announceBatch(QMMailMessageStream::Pending first,
                                               std::shared_ptr<QMMailMessageStream> messages,
                                               std::shared_ptr<QMMailAnnouncer> announcer,
                                               std::shared_ptr<std::atomic<bool>> cancelled, qm::Executor worker) {
    // Parsing and fitting a large message takes its time: on the mail thread,
    // with the messages that wait behind it, so that other commands go on
    // meanwhile and a burst costs one hop there and back per batch, not per
    // message.
    // A batch stays small enough for its events to wait in memory.
    constexpr std::size_t messagesAtMost = 256;
    constexpr std::size_t bytesAtMost = 16 * 1024 * 1024;
    auto held = std::make_shared<QMMailMessageStream::Pending>(std::move(first));
    std::function<void()> work = [held, messages, announcer, cancelled] {
        std::optional<QMMailMessageStream::Pending> next(std::move(*held));
        std::size_t count = 0;
        std::size_t bytes = 0;
        while (next) {
            auto message = std::move(*next).message();
            bytes += message.raw.size();
            announcer->caught(std::move(message));
            if (++count >= messagesAtMost || bytes >= bytesAtMost || (cancelled && cancelled->load())) break;
            next = messages->tryNextPending();
        }
        // Removals no mailReceived could tell (its message gone meanwhile)
        // are told by the mailbox, once for the batch.
        announcer->announcePrunes();
    };
    co_await qm::onExecutor(std::move(worker), std::move(work));
}

void QMDaemonService::emitMailEvents() {
    for (auto& event : mailAnnouncer_->takeEvents()) emit(std::move(event));
}

qm::async<void> QMDaemonService::waitForMailReadersToEnd() {
    while (mailReaders_ > 0) {
        boost::system::error_code ec;
        co_await mailReadersEnded_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

qm::async<void> QMDaemonService::inMailTurn(qm::async<void> operation) {
    auto previous = mailTurn_;
    auto mine = std::make_shared<QMOneShot<void>>();
    mailTurn_ = mine;
    std::exception_ptr failure;
    try {
        if (previous) co_await previous->wait();
        co_await std::move(operation);
    } catch (...) {
        failure = std::current_exception();
    }
    mine->succeed();
    if (mailTurn_ == mine) mailTurn_.reset();
    if (failure) std::rethrow_exception(failure);
}

void QMDaemonService::cancelMailTask() {
    if (!mailTask_) return;
    mailTask_->store(true);
    mailCatcher_->messages()->interrupt();
    mailTask_.reset();
}

qm::async<void> QMDaemonService::stopMailCatcher() {
    cancelMailTask();
    // The catcher's stop waits for the messages being saved: off the strand.
    // Once stopped, it acknowledges nothing more, and what it did is in the
    // stream, announced here batch by batch.
    std::function<void()> stop = [catcher = mailCatcher_] { catcher->stop(); };
    co_await qm::offThread(std::move(stop));
    auto messages = mailCatcher_->messages();
    while (auto first = messages->tryNextPending()) {
        co_await announceBatch(std::move(*first), messages, mailAnnouncer_, nullptr, mailWork_.executors().front());
        emitMailEvents();
    }
    // One reader at a time: the stream has one.
    co_await waitForMailReadersToEnd();
    emitMailEvents();
}

qm::async<void> QMDaemonService::reconfigureMail(bool enabled, std::int64_t port) {
    const auto portBefore = configuredMailPort();
    QMDefaults::store().set(QMPreferenceStore::Value(enabled), mailEnabledKey);
    // Port 0 is no choice of the user's: the setting stays as it is (unset,
    // the catcher keeps to the port it was given).
    if (port > 0) QMDefaults::store().set(QMPreferenceStore::Value(port), mailPortKey);
    co_await stopMailCatcher();
    mailStartError_.reset();
    if (enabled)
        co_await startMailCatcher();
    else
        emit(QMEvent::mailStatusChanged(mailStatus()));
    if (configuredMailPort() != portBefore) co_await followMailPort(portBefore, configuredMailPort());
}

qm::async<void> QMDaemonService::followMailPort(std::uint16_t from, std::uint16_t to) {
    // A project made here was given the catcher's port (MAIL_PORT, with
    // MAIL_HOST on this machine); where it still says so, it follows the
    // catcher to its new port, in the record and in .env.
    const auto pointsHere = [](const std::vector<QMEnvironmentVariable>& variables) {
        const auto host = QMEnvironmentVariable::effectiveIndex(variables, "MAIL_HOST");
        if (!host || !variables[*host].isEnabled) return false;
        const auto& value = variables[*host].value;
        return value == "127.0.0.1" || value == "localhost";
    };
    std::vector<EnvFileChange> changes;
    for (auto& project : config_.projects) {
        auto& variables = project.environmentVariables;
        const auto index = QMEnvironmentVariable::effectiveIndex(variables, "MAIL_PORT");
        if (!index || !variables[*index].isEnabled || variables[*index].value != std::to_string(from) ||
            !pointsHere(variables))
            continue;
        auto previous = variables;
        // Every line readers take that still says the old port.
        for (const auto at : qm::env::readIndices(variables, "MAIL_PORT"))
            if (variables[at].value == std::to_string(from)) variables[at].value = std::to_string(to);
        changes.push_back({project.id, std::move(previous)});
    }
    if (changes.empty()) co_return;
    // Each .env before the configuration that says so; one that can't be
    // written keeps the old port, and so does its record.
    auto written = co_await writeEnvFiles(std::move(changes));
    for (const auto& failure : written.failures)
        log("couldn't move MAIL_PORT to the catcher's port " + std::to_string(to) + ": " + failure.logged());
    co_await save();
    emit(QMEvent::projectsChanged(config_.projects));
    // The catcher's answer has no place for a project's file: each project's
    // own log says so, where its mail is looked for.
    for (const auto& failure : written.failures)
        if (project(failure.project))
            appendLog(failure.project, "[Quillmere] MAIL_PORT in .env couldn't follow the mail catcher to port " +
                                           std::to_string(to) + ", so mail the app sends goes to port " +
                                           std::to_string(from) + ": " + failure.reason);
}

QMMailStatus QMDaemonService::mailStatus() const {
    QMMailStatus mail;
    mail.isRunning = mailCatcher_->isRunning();
    mail.port = mailCatcher_->boundPort();
    mail.isEnabled = mailEnabledSetting();
    mail.startError = mailStartError_;
    mail.requestedPort = configuredMailPort();
    return mail;
}

qm::async<QMDaemonResult> QMDaemonService::routeMail(const QMDaemonCommand& command) {
    using C = QMDaemonCommand;
    // The folder is read and changed on threads of their own: a mailbox of
    // large or many messages takes its time, and the other commands go on
    // meanwhile. Lists carry summaries: a whole mailbox passes any frame.
    // Changes go through the announcer, which tells them in their order.
    const auto announcer = mailAnnouncer_;
    if (std::get_if<C::ListMail>(&command.value)) {
        std::function<std::vector<QMMailMessage>()> list = [announcer] { return announcer->mailbox(); };
        co_return QMDaemonResult::mail(co_await qm::offThread(std::move(list)));
    }
    if (auto* c = std::get_if<C::GetMail>(&command.value)) {
        std::function<std::vector<QMMailMessage>()> get = [store = mailStore_, id = c->id] {
            std::vector<QMMailMessage> found;
            if (auto message = store.load(id)) found.push_back(qm::mail::fitted(QMMailParser::withRawText(std::move(*message))));
            return found;
        };
        co_return QMDaemonResult::mail(co_await qm::offThread(std::move(get)));
    }
    if (auto* c = std::get_if<C::DeleteMail>(&command.value)) {
        std::function<std::vector<QMMailMessage>()> remove = [announcer, id = c->id] {
            return announcer->deleteMessage(id);
        };
        auto list = co_await qm::offThread(std::move(remove));
        emitMailEvents();
        co_return QMDaemonResult::mail(std::move(list));
    }
    if (std::get_if<C::ClearMail>(&command.value)) {
        std::function<void()> clear = [announcer] { announcer->clearAll(); };
        co_await qm::offThread(std::move(clear));
        emitMailEvents();
        co_return QMDaemonResult::mail({});
    }
    auto& configure = std::get<C::ConfigureMail>(command.value);
    // One change of the catcher at a time: each applies its own settings.
    co_await inMailTurn(reconfigureMail(configure.enabled, configure.port));
    co_return QMDaemonResult::mailStatus(mailStatus());
}
