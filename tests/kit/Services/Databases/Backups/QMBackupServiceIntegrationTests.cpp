// Backups and restores with stand-in dump and client programs that record how
// they were called.

#include "Services/Databases/Backups/QMBackupService.hpp"

#include "Core/Process/QMChildProcess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"
#include "Services/Databases/Engines/QMEngineAdmin.hpp"
#include "Services/Databases/Restore/QMDumpSeal.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using T = QMDatabaseType;

// In the state folder it is installed in (services/<engine>/bin), writes "$@"
// one per line to calls/<name>.args, the password variable to
// calls/<name>.env and standard input to calls/<name>.stdin; then acts as
// calls/mode says: "ok" makes a dump program write a dump, "empty" writes nothing, "fail" exits 3
// with an error line, "quiet" exits 4 without one, "slow" writes a dump after
// a second, "echo" makes mysql print 3 MB before its error line, "hang" makes a
// dump program write a part and never end, "floathang" the same with mysql
// telling one FLOAT column (so that the dump runs on a thread of its own,
// beside a session that holds the tables). Asked for --help, it prints calls/help.
// (A restore's clients get no environment of this process: they find the
// state folder from where they are, services/<engine>/bin.)
const char* kStandIn = R"(#!/bin/sh
calls="$(cd "$(dirname "$0")/../../.." && pwd)/calls"
name=$(basename "$0")
mkdir -p "$calls"
if [ "$1" = "--help" ] || [ "$2" = "--help" ]; then cat "$calls/help" 2>/dev/null; exit 0; fi
for a in "$@"; do printf '%s\n' "$a"; done > "$calls/$name.args"
printf '%s|%s' "${PGPASSWORD-unset}" "${MYSQL_PWD-unset}" > "$calls/$name.env"
# A backup's reads of the catalogue (psql -d) find nothing that stops it.
if [ "$name" = psql ]; then for a in "$@"; do [ "$a" = -d ] && exit 0; done; fi
mode=$(cat "$calls/mode" 2>/dev/null || echo ok)
if [ "$name" = mysql ] && [ "$mode" = floathang ]; then
  for a in "$@"; do [ "$a" = --unbuffered ] && { echo qm-locked; exec cat > /dev/null; }; done
  input=$(cat)
  case "$input" in *information_schema.COLUMNS*) printf '74\t76\tfloat\tNO\t0\n*74\n#0\n' ;; esac
  exit 0
fi
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    -f) out="$2"; shift ;;
    --result-file=*) out="${1#--result-file=}" ;;
  esac
  shift
done
case "$name" in psql|mysql) [ "$name" = mysql ] && cat > "$calls/$name.stdin" ;; esac
case "$mode" in
  ok) case "$name" in pg_dump|mysqldump) printf -- '-- dump\nCREATE TABLE t (id int);\n' > "$out" ;; esac ;;
  slow) sleep 1; printf -- '-- dump\n' > "$out" ;;
  hang|floathang) case "$name" in pg_dump|mysqldump)
        printf 'part' > "$out"; echo $$ > "$calls/$name.pid"; exec sleep 600 ;; esac ;;
  fail) echo "  $name: error: connection to server failed  " >&2; exit 3 ;;
  quiet) exit 4 ;;
  echo) [ "$name" = mysql ] && { head -c 3000000 /dev/zero | tr '\0' 'x' >&2
        printf '\nERROR 1153 (08S01) at line 3: Got a packet bigger than max_allowed_packet bytes\n' >&2; exit 1; } ;;
esac
exit 0
)";

// The process is there and not a zombie (one waiting for its new parent to
// collect it has ended).
bool stillRuns(pid_t pid) {
    const std::string stat = qmtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class BackupStandIns : public ::testing::Test {
protected:
    void SetUp() override {
        QMServiceRegistry registry;
        for (auto [type, programs] : std::vector<std::pair<T, std::vector<std::string>>>{
                 {T::postgresql, {"pg_dump", "psql"}}, {T::mysql, {"mysqldump", "mysql"}}}) {
            const fs::path folder = QMSupportDirectory::url() / "services" / std::string(qm::displayName(type));
            for (const auto& program : programs) {
                qmtest::writeFile(folder / "bin" / program, kStandIn);
                fs::permissions(folder / "bin" / program, fs::perms::owner_all);
            }
            registry.registerService({std::string(qm::displayName(type)), type, "1", folder, qm::date::now(), port});
        }
        fs::create_directories(calls);
    }

    void mode(const std::string& text) { qmtest::writeFile(calls / "mode", text); }
    std::vector<std::string> arguments(const std::string& program) {
        std::vector<std::string> lines;
        std::string text = qmtest::readFile(calls / (program + ".args"));
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
    std::string failure(boost::asio::awaitable<fs::path> task) {
        try {
            qmtest::runAwaitable(std::move(task));
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }

    QMDatabase record(T type, std::optional<std::string> password) {
        return QMDatabase(QMUUID::random(), "Shop", type, std::int64_t{1}, QMDatabaseStatus::running, "10.0.0.9",
                          std::string("dev"), std::move(password), std::string("-shop"));
    }

    qmtest::TempStateDir state;
    std::int64_t port = qmtest::freeTCPPort();
    fs::path calls = QMSupportDirectory::url() / "calls";
    QMBackupService service;
};

TEST_F(BackupStandIns, DumpsWithTheEnginesPortAndThePasswordOnlyInTheEnvironment) {
    const std::string p = std::to_string(port);
    const auto postgres = record(T::postgresql, "s3cret");
    fs::create_directories(service.directory(postgres));
    fs::permissions(QMBackupService::rootDirectory(), static_cast<fs::perms>(0755));
    fs::permissions(service.directory(postgres), static_cast<fs::perms>(0755));
    const fs::path dump = qmtest::runAwaitable(service.backup(postgres));
    EXPECT_EQ(fs::status(QMBackupService::rootDirectory()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dump.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(dump.parent_path(), service.directory(postgres));
    // The dump program's text, the database's settings (none here) and the
    // mark of this system's own dumps.
    const std::string text = qmtest::readFile(dump);
    EXPECT_TRUE(text.starts_with("-- dump\nCREATE TABLE t (id int);\n\n--\n-- The database's own settings")) << text;
    EXPECT_NE(text.find("RESET ALL"), std::string::npos) << text;
    EXPECT_TRUE(QMDumpSeal::verify(dump, QMSupportDirectory::url()));
    // As the engines' administrator (row-level security hides nothing from
    // it), without owners: a restore gives everything to the database's owner.
    const auto args = arguments("pg_dump");
    ASSERT_EQ(args.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 10),
              (std::vector<std::string>{"-h", "127.0.0.1", "-p", p, "-U", "quillmere", "--clean", "--if-exists",
                                        "--no-owner", "-f"}));
    EXPECT_EQ(args[11], "dbname='-shop'") << "the name is never read as an option";
    EXPECT_EQ(qmtest::readFile(calls / "pg_dump.env"), QMEngineAdmin::secret(QMSupportDirectory::url()) + "|unset");
    struct stat info {};
    ASSERT_EQ(::stat(dump.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const auto& arg : args) EXPECT_EQ(arg.find("s3cret"), std::string::npos);

    const auto mysql = record(T::mysql, "");
    const fs::path target = QMSupportDirectory::url() / "elsewhere" / "deep" / "m.sql";
    EXPECT_EQ(qmtest::runAwaitable(service.backup(mysql, target)), target);
    // No option file is read; routines are dumped with the tables (events
    // are read by the client, with SHOW CREATE EVENT).
    EXPECT_EQ(arguments("mysqldump"),
              (std::vector<std::string>{"--no-defaults", "-h", "127.0.0.1", "-P", p, "-u", "dev",
                                        "--max-allowed-packet=1G", "--routines",
                                        "--result-file=" + arguments("mysqldump")[9].substr(14), "--", "-shop"}));
    EXPECT_TRUE(arguments("mysqldump")[9].starts_with("--result-file=" + target.parent_path().string() + "/.m.sql.partial-"));
    EXPECT_EQ(qmtest::readFile(calls / "mysqldump.env"), "unset|unset") << "an empty password sets nothing";
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(QMDumpSeal::verify(target, QMSupportDirectory::url()));
}

TEST_F(BackupStandIns, AFailedOrEmptyDumpLeavesNoFile) {
    const auto postgres = record(T::postgresql, std::nullopt);
    mode("empty");
    EXPECT_EQ(failure(service.backup(postgres)), "The database tool failed: PostgreSQL wrote an empty dump for -shop.");
    mode("fail");
    EXPECT_EQ(failure(service.backup(postgres)),
              "The database tool failed: pg_dump: error: connection to server failed");
    mode("quiet");
    EXPECT_EQ(failure(service.backup(record(T::mysql, std::nullopt))), "The database tool failed: exit code 4");
    EXPECT_TRUE(service.backups(postgres).empty());
    for (const auto& entry : fs::directory_iterator(service.directory(postgres))) ADD_FAILURE() << entry.path();

    // An earlier dump at the same target survives a failed one.
    const fs::path target = QMSupportDirectory::url() / "kept.sql";
    qmtest::writeFile(target, "earlier");
    mode("fail");
    EXPECT_NE(failure(service.backup(postgres, target)), "no error");
    EXPECT_EQ(qmtest::readFile(target), "earlier");
}

// Clients without their restricted modes (these stand-ins have none) restore
// only this system's own marked dumps: any other file is refused in words
// before anything is made, and a file that is gone too.
TEST_F(BackupStandIns, ClientsWithoutRestrictedModesRestoreOnlyThisSystemsOwnDumps) {
    const fs::path file = QMSupportDirectory::url() / "in.sql";
    qmtest::writeFile(file, "INSERT 1;\n");
    for (const auto type : {T::postgresql, T::mysql}) {
        SCOPED_TRACE(std::string(qm::displayName(type)));
        fs::remove_all(calls);
        fs::create_directories(calls);
        try {
            qmtest::runAwaitable(service.restore(record(type, "pw"), file));
            ADD_FAILURE() << "restored";
        } catch (const QMBackupError& error) {
            EXPECT_EQ(error.kind(), QMBackupError::Kind::refused);
            EXPECT_TRUE(std::string(error.what()).ends_with(
                "so only a backup Quillmere made here can be restored with it, and this file isn't one (or was "
                "changed since)."))
                << error.what();
        }
        // Only asked what it can do.
        const auto client = type == T::postgresql ? "psql" : "mysql";
        EXPECT_EQ(arguments(client), type == T::postgresql ? std::vector<std::string>{"--version"}
                                                           : std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(calls / "mysql.stdin"));
        EXPECT_EQ(service.refusal(record(type, "pw"), file).has_value(), true);
    }
    // The other engine's dump is named as such.
    qmtest::writeFile(file, "--\n-- PostgreSQL database dump\n--\n");
    EXPECT_EQ(service.refusal(record(T::mysql, "pw"), file),
              "This is a PostgreSQL dump; it can only be restored into a PostgreSQL database.");

    // This system's own backup passes the question (and then meets the engine).
    const fs::path own = qmtest::runAwaitable(service.backup(record(T::postgresql, "pw")));
    EXPECT_EQ(service.refusal(record(T::postgresql, "pw"), own), std::nullopt);

    // A dump that is gone: refused, and no client is asked anything.
    fs::remove_all(calls);
    fs::create_directories(calls);
    try {
        qmtest::runAwaitable(service.restore(record(T::mysql, "pw"), QMSupportDirectory::url() / "gone.sql"));
        ADD_FAILURE() << "restored";
    } catch (const QMBackupError& error) {
        EXPECT_EQ(error.kind(), QMBackupError::Kind::refused);
        EXPECT_NE(std::string(error.what()).find("Couldn't open the dump"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(calls / "mysql.args"));
}

TEST_F(BackupStandIns, OneBackupOfADatabaseRunsAtATime) {
    const auto postgres = record(T::postgresql, "pw");
    auto other = postgres;
    other.databaseName = "other";
    mode("slow");
    boost::asio::io_context context;
    auto first = boost::asio::co_spawn(context, service.backup(postgres), boost::asio::use_future);
    auto second = boost::asio::co_spawn(context, service.backup(postgres), boost::asio::use_future);
    auto elsewhere = boost::asio::co_spawn(context, service.backup(other), boost::asio::use_future);
    context.run();
    EXPECT_NO_THROW(first.get());
    try {
        second.get();
        ADD_FAILURE() << "two backups of one database ran at once";
    } catch (const QMBackupError& error) {
        EXPECT_EQ(error.kind(), QMBackupError::Kind::busy);
        EXPECT_EQ(std::string(error.what()), "A backup of -shop is already running.");
    }
    EXPECT_NO_THROW(elsewhere.get()) << "another database is not held up";
    EXPECT_EQ(service.backups(postgres).size(), 1u);
    // Once it ended, the database can be dumped again.
    EXPECT_NO_THROW(qmtest::runAwaitable(service.backup(postgres)));
}

TEST_F(BackupStandIns, EachDatabaseKeepsItsOwnDumpsAndNoDumpIsReplaced) {
    // One name on both engines: the normal case of a project with two.
    const auto postgres = record(T::postgresql, "pw");
    const auto mysql = record(T::mysql, "pw");
    ASSERT_NE(service.directory(postgres), service.directory(mysql));

    // Dumps already named for this second and the next: a new dump takes another name.
    const auto now = qm::date::now();
    std::vector<fs::path> taken;
    for (int second = 0; second < 2; ++second) {
        const auto stamp = QMBackupService::timeStamp(now + std::chrono::seconds(second));
        taken.push_back(service.directory(postgres) / ("-shop-" + stamp + ".sql"));
        qmtest::writeFile(taken.back(), "earlier " + std::to_string(second));
    }
    const fs::path first = qmtest::runAwaitable(service.backup(postgres));
    const fs::path second = qmtest::runAwaitable(service.backup(postgres));
    EXPECT_NE(first, second);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(qmtest::readFile(taken[i]), "earlier " + std::to_string(i));
    EXPECT_TRUE(first.filename().string().ends_with("-2.sql") || first.filename().string().ends_with("-3.sql")) << first;
    EXPECT_TRUE(qmtest::readFile(second).starts_with("-- dump\nCREATE TABLE t (id int);\n"));
    EXPECT_EQ(service.backups(postgres).size(), 4u);

    // The other engine's database lists and prunes only its own.
    const fs::path other = qmtest::runAwaitable(service.backup(mysql));
    const auto mysqlDumps = service.backups(mysql);
    ASSERT_EQ(mysqlDumps.size(), 1u);
    EXPECT_EQ(mysqlDumps[0].url, other);
    service.prune(mysql, 0);
    EXPECT_TRUE(service.backups(mysql).empty());
    EXPECT_EQ(service.backups(postgres).size(), 4u);
    service.prune(postgres, 1);
    EXPECT_EQ(service.backups(postgres).size(), 1u);
}

TEST_F(BackupStandIns, DumpsOfTheFolderEarlierVersionsSharedAreListedByEngineAndNeverPruned) {
    const auto postgres = record(T::postgresql, "pw");
    const auto mysql = record(T::mysql, "pw");
    const fs::path legacy = QMBackupService::legacyFolder(postgres);
    EXPECT_EQ(legacy, QMSupportDirectory::url() / "Backups" / "-shop");
    qmtest::writeFile(legacy / "-shop-2020-01-01-000000.sql", "--\n-- PostgreSQL database dump\n--\nSET x = 1;\n");
    qmtest::writeFile(legacy / "-shop-2020-01-02-000000.sql",
                      "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB\n");
    qmtest::writeFile(legacy / "-shop-imported-2020-01-03-000000.sql", "INSERT INTO t VALUES (1);\n");
    const auto names = [](const std::vector<QMBackupFile>& files) {
        std::set<std::string> result;
        for (const auto& file : files) result.insert(file.url.filename().string());
        return result;
    };
    EXPECT_EQ(names(service.backups(postgres)),
              (std::set<std::string>{"-shop-2020-01-01-000000.sql", "-shop-imported-2020-01-03-000000.sql"}));
    EXPECT_EQ(names(service.backups(mysql)),
              (std::set<std::string>{"-shop-2020-01-02-000000.sql", "-shop-imported-2020-01-03-000000.sql"}));

    const fs::path dump = qmtest::runAwaitable(service.backup(postgres));
    EXPECT_EQ(service.backups(postgres).front().url, dump);
    EXPECT_EQ(service.backups(postgres).size(), 3u);
    service.prune(postgres, 0);
    service.prune(mysql, 0);
    EXPECT_FALSE(fs::exists(dump));
    EXPECT_EQ(service.backups(postgres).size(), 2u) << "nothing tells whose the shared folder's dumps are";
    EXPECT_EQ(service.backups(mysql).size(), 2u);
}

}  // namespace

// A MySQL backup cancelled while its dump program runs ends that program,
// whether it runs on the caller's thread or on one of its own (a database
// with FLOAT columns), and leaves no dump.
TEST_F(BackupStandIns, ACancelledMySQLBackupEndsItsDumpProgram) {
    for (const std::string how : {"hang", "floathang"}) {
        SCOPED_TRACE(how);
        mode(how);
        const auto pidFile = calls / "mysqldump.pid";
        fs::remove(pidFile);
        const auto database = record(T::mysql, "pw");
        boost::asio::io_context context;
        boost::asio::cancellation_signal cancel;
        std::optional<std::exception_ptr> ended;
        boost::asio::co_spawn(context, service.backup(database),
                              boost::asio::bind_cancellation_slot(
                                  cancel.slot(), [&](std::exception_ptr error, fs::path) { ended = error; }));
        auto runUntil = [&](const std::function<bool()>& done) {
            for (int i = 0; i < 6000 && !done(); ++i) context.run_for(std::chrono::milliseconds(10));
            return done();
        };
        ASSERT_TRUE(runUntil([&] { return qmtest::readFile(pidFile).find('\n') != std::string::npos; }))
            << "the dump program never started";
        const pid_t dump = std::atoi(qmtest::readFile(pidFile).c_str());
        ASSERT_GT(dump, 1);
        cancel.emit(boost::asio::cancellation_type::terminal);
        ASSERT_TRUE(runUntil([&] { return ended.has_value(); })) << "the backup never ended";
        EXPECT_TRUE(*ended) << "a cancelled backup answered as made";
        const auto running = [&] { return stillRuns(dump); };
        for (int i = 0; i < 6000 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(running()) << "the dump program outlived the cancelled backup";
        if (running()) ::kill(dump, SIGKILL);
        EXPECT_TRUE(service.backups(database).empty());
    }
}

// Runs a backup that never ends, in the state folder named by
// QM_TEST_BACKUP_CALLER, for the test below to kill; skipped otherwise.
TEST(BackupCaller, DISABLED_RunsABackupUntilKilled) {
    const char* folder = std::getenv("QM_TEST_BACKUP_CALLER");
    if (!folder) GTEST_SKIP();
    qmtest::ScopedEnv state("QM_STATE_DIR", std::string(folder));
    const QMDatabase database(QMUUID::random(), "Shop", T::postgresql, std::int64_t{1}, QMDatabaseStatus::running,
                              "127.0.0.1", std::string("dev"), std::nullopt, std::string("shop"));
    QMBackupService service;
    qmtest::runAwaitable(service.backup(database));
}

// A backup whose caller is killed: its dump program ends too, and the half
// written file it left is swept by the next prune (one still held is not).
TEST_F(BackupStandIns, ABackupWhoseCallerDiesEndsItsDumpAndItsPartialFileIsSwept) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
    mode("hang");
    QMChildProcess::Options options;
    options.executable = fs::read_symlink("/proc/self/exe");
    options.arguments = {"--gtest_also_run_disabled_tests", "--gtest_filter=BackupCaller.DISABLED_RunsABackupUntilKilled"};
    options.environment = {{"QM_TEST_BACKUP_CALLER", QMSupportDirectory::url().string()}};
    options.standardOutput = QMChildProcess::Stream::null;
    QMChildProcess caller(options);
    const auto pidFile = calls / "pg_dump.pid";
    for (int i = 0; i < 3000 && qmtest::readFile(pidFile).find('\n') == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t dump = std::atoi(qmtest::readFile(pidFile).c_str());
    ASSERT_GT(dump, 1) << "the dump program never started";
    const auto record = QMDatabase(QMUUID::random(), "Shop", T::postgresql, std::int64_t{1}, QMDatabaseStatus::running,
                                   "127.0.0.1", std::string("dev"), std::nullopt, std::string("shop"));
    const auto folder = service.directory(record);
    std::vector<fs::path> partials;
    for (const auto& entry : fs::directory_iterator(folder)) partials.push_back(entry.path());
    ASSERT_EQ(partials.size(), 1u);
    EXPECT_NE(partials[0].filename().string().find(".sql.partial-"), std::string::npos) << partials[0];

    ::kill(caller.pid(), SIGKILL);
    caller.waitFor(std::nullopt);
    caller.reap();
    const auto running = [&] { return stillRuns(dump); };
    for (int i = 0; i < 3000 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running()) << "the dump program outlived its caller";
    if (running()) ::kill(dump, SIGKILL);

    // A partial file a live backup holds is kept; a fresh one too.
    const auto held = folder / ".shop-2020-01-01-000000.sql.partial-00000000-0000-0000-0000-000000000000";
    const auto fresh = folder / ".shop-2020-01-02-000000.sql.partial-00000000-0000-0000-0000-000000000001";
    qmtest::writeFile(held, "x");
    qmtest::writeFile(fresh, "x");
    const int lock = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    fs::last_write_time(partials[0], old);
    fs::last_write_time(held, old);
    service.prune(record, 5);
    EXPECT_FALSE(fs::exists(partials[0]));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(fresh));
    ::close(lock);
}
