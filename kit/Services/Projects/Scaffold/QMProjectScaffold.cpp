/*
 * Creates a new server project on disk and can later rename its package. Creation checks the name,
 * claims the folder with one mkdir, writes the manifest, sources, tests and settings, and runs git
 * last so that the first commit finds the files in place. One option, includeErrorPages, selects
 * matching variants of the manifest and the configure source and adds the middleware and
 * templates; these have to change together or the project won't compile. Errors before the git
 * step reach the caller, while a failed git step or a failed rename is passed over in silence.
 */
#include "Services/Projects/Scaffold/QMProjectScaffold.hpp"

#include "Services/Projects/Scaffold/QMErrorPageSupport.hpp"
#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Services/Projects/Files/QMGitService.hpp"
#include "Services/Projects/Files/QMManifestName.hpp"
#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Files/QMProjectFileIO.hpp"
#include "Core/Text/QMText.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Line feeds go between the lines and not after the last, so a, an empty string and b give a, one
// blank line and b, with no line feed at the end of the file.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Calls configure, which comes from either of the two variants below; both must keep that name and
// signature.
const std::string kEntrypoint = joinLines({
    "import Vapor",
    "",
    "@main",
    "enum Entrypoint {",
    "    static func main() async throws {",
    "        var env = try Environment.detect()",
    "        try LoggingSystem.bootstrap(from: &env)",
    "        let app = try await Application.make(env)",
    "        try configure(app)",
    "        try await app.execute()",
    "        try await app.asyncShutdown()",
    "    }",
    "}",
});

// Goes with the manifest without Leaf, so it must not import or use Leaf.
const std::string kConfigure = joinLines({
    "import Vapor",
    "",
    "func configure(_ app: Application) throws {",
    "    try routes(app)",
    "}",
});

// Needs the Leaf product in the manifest and ErrorPageMiddleware.swift beside it. Choosing Leaf as
// the view renderer is what lets the middleware turn its templates into pages.
const std::string kConfigureWithErrorPages = joinLines({
    "import Vapor",
    "import Leaf",
    "",
    "func configure(_ app: Application) throws {",
    "    app.views.use(.leaf)",
    "    // Branded error pages first, so it catches not-found from routing.",
    "    app.middleware.use(ErrorPageMiddleware())",
    "    try routes(app)",
    "}",
});

// Shared by both variants, since each configure calls routes(app).
const std::string kRoutes = joinLines({
    "import Vapor",
    "",
    "func routes(_ app: Application) throws {",
    "    app.get { req async in",
    "        \"It works!\"",
    "    }",
    "",
    "    app.get(\"hello\") { req async -> String in",
    "        \"Hello, world!\"",
    "    }",
    "}",
});

// The import works because the manifest names the executable target App; renaming that target
// means changing this text too.
const std::string kTests = joinLines({
    "import Testing",
    "@testable import App",
    "",
    "@Suite",
    "struct AppTests {",
    "    @Test func helloWorld() async throws {",
    "        // Add your tests here",
    "    }",
    "}",
});

// One template file: name becomes the file name before .leaf, and the other three texts go into
// the page.
struct ErrorPage {
    const char* name;
    const char* codeLabel;
    const char* title;
    const char* message;
};

// The names must equal what the middleware's template function returns; a page it can't find falls
// back to JSON. A 403 selects error, whose label then reads Error 403 and whose message is the
// reason of that error. The other two pages carry fixed texts and need nothing from the context.
const ErrorPage kErrorPages[] = {
    {"404", "Error 404", "Page not found", "The page you\u2019re looking for doesn\u2019t exist or may have moved."},
    {"500", "Error 500", "Something went wrong", "An unexpected error occurred. Please try again."},
    {"error", "Error #(code)", "Something went wrong", "#(reason)"},
};

void write(const fs::path& file, std::string_view text) { qm::projectfile::writeAtomically(file, text); }

}  // namespace

QMScaffoldError::QMScaffoldError(Case c, std::string name) : case_(c), name_(std::move(name)) {
    switch (case_) {
        case Case::directoryExists:
            description_ = "A folder named \u201C" + name_ +
                           "\u201D already exists in that location. Choose a different name or location.";
            break;
        case Case::invalidName:
            // invalidName covers two refusals, told apart by length alone. The long name is
            // shortened for display, so that the message stays readable.
            if (name_.size() > QMProjectScaffold::longestNameBytes) {
                description_ = "\u201C" + qm::text::shortened(name_, 40) +
                               "\u201D is too long for a project name: the Swift toolchain can't build a package "
                               "whose folder name is longer than " +
                               std::to_string(QMProjectScaffold::longestNameBytes) +
                               " bytes. Choose a shorter name.";
                break;
            }
            description_ = "\u201C" + name_ +
                           "\u201D can't be used as a project name. Use a plain folder name without slashes or "
                           "control characters.";
            break;
    }
}

namespace {

// Keeps the folder and the message alive in its own frame while git runs.
boost::asio::awaitable<bool> initializeWithGitService(fs::path folder, std::string message) {
    co_return co_await QMGitService::initializeRepository(folder, message);
}

}  // namespace

// Delegates to the other constructor, so the real git service and a replacement take the same path
// through create.
QMProjectScaffold::QMProjectScaffold() : QMProjectScaffold(initializeWithGitService) {}

QMProjectScaffold::QMProjectScaffold(GitInitializer initializeRepository)
    : initializeRepository_(std::move(initializeRepository)) {}

// The limit counts bytes, not characters: an é in UTF-8 uses two. Creation and renaming both apply
// this test, so a name accepted by one is accepted by the other.
bool QMProjectScaffold::isUsableName(std::string_view name) {
    return name.size() <= longestNameBytes && isPlainFolderName(name);
}

// Spaces and letters of other scripts pass: my shop is fine, while a/b, two dots or a name with a
// tab is refused. The UTF-8 check comes first so that the loop decodes valid text only.
bool QMProjectScaffold::isPlainFolderName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || !qm::text::isValidUTF8(name)) return false;
    for (std::size_t i = 0; i < name.size();) {
        auto scalar = qm::text::decodeScalar(name, i);
        char32_t c = scalar.value;
        // Refuses the slash, the control characters below 0x20, DEL, the range 0x80 to 0x9F, and
        // the Unicode line and paragraph separators. A line break would otherwise end the string
        // literal in the manifest.
        if (c == U'/' || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029)
            return false;
        // Advances by whole scalars, so the later bytes of a multibyte character are never taken
        // for control characters.
        i += scalar.length;
    }
    return true;
}

// Escapes a name for use between Swift quotes: a"b becomes a\"b. Escaping the backslash also keeps
// a name containing \( from starting an interpolation. Going byte by byte is sound because the
// bytes of multibyte UTF-8 characters never equal a quote or backslash. Control characters are not
// handled here; both creation and renaming refuse them beforehand.
std::string QMProjectScaffold::swiftStringContents(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// The tools-version comment leads the manifest because SwiftPM reads it before parsing the rest.
// The name is the package's alone; the targets stay App and AppTests whatever the project is
// called.
std::string QMProjectScaffold::vaporPackageSwift(const std::string& name, bool includeLeaf) {
    std::vector<std::string> lines{
        "// swift-tools-version:6.0",
        "import PackageDescription",
        "",
        "let package = Package(",
        "    name: \"" + swiftStringContents(name) + "\",",
        "    platforms: [",
        "        .macOS(.v14)",
        "    ],",
        "    dependencies: [",
        "        .package(url: \"https://github.com/vapor/vapor.git\", from: \"4.99.0\"),",
    };
    // Leaf takes two additions, the package here and its product in the App target below; import
    // Leaf fails with just one of them.
    if (includeLeaf) lines.push_back("        .package(url: \"https://github.com/vapor/leaf.git\", from: \"4.4.0\"),");
    lines.insert(lines.end(), {
                                  "    ],",
                                  "    targets: [",
                                  "        .executableTarget(",
                                  "            name: \"App\",",
                                  "            dependencies: [",
                                  "                .product(name: \"Vapor\", package: \"vapor\"),",
                              });
    if (includeLeaf) lines.push_back("                .product(name: \"Leaf\", package: \"leaf\"),");
    lines.insert(lines.end(), {
                                  "            ]",
                                  "        ),",
                                  "        .testTarget(",
                                  "            name: \"AppTests\",",
                                  "            dependencies: [",
                                  "                .targetItem(name: \"App\", condition: nil),",
                                  "                .product(name: \"VaporTesting\", package: \"vapor\"),",
                                  "            ]",
                                  "        ),",
                                  "    ]",
                                  ")",
                              });
    return joinLines(lines);
}

// Passes a copy of the initializer along, so the awaitable does not refer to this object and may
// outlive it.
boost::asio::awaitable<fs::path> QMProjectScaffold::create(Options options) const {
    return createWith(initializeRepository_, std::move(options));
}

boost::asio::awaitable<fs::path> QMProjectScaffold::createWith(GitInitializer git, Options options) {
    // Checked before the path is joined: a name starting with a slash would replace the parent
    // directory instead of extending it.
    if (!isUsableName(options.name)) throw QMScaffoldError::invalidName(options.name);
    const fs::path folder = options.parentDirectory / options.name;

    std::error_code ec;
    // Looks at the entry itself, so a dangling link also counts as a taken name.
    if (fs::exists(fs::symlink_status(folder, ec))) throw QMScaffoldError::directoryExists(options.name);
    fs::create_directories(options.parentDirectory);
    // One mkdir decides: a creator that loses a race for the same name is told
    // that the folder exists instead of writing into the winner's project.
    if (::mkdir(folder.c_str(), 0755) != 0) {
        // Something appeared under this name after the check above; it gets the same error as a
        // name taken from the start.
        if (errno == EEXIST) throw QMScaffoldError::directoryExists(options.name);
        throw fs::filesystem_error("cannot create the project folder", folder,
                                   std::error_code(errno, std::generic_category()));
    }
    fs::create_directories(folder / "Sources");
    fs::create_directories(folder / "Tests" / "AppTests");

    // Leaf enters the manifest under the same option that selects the configure source two lines
    // below.
    write(folder / "Package.swift", vaporPackageSwift(options.name, options.includeErrorPages));
    write(folder / "Sources" / "entrypoint.swift", kEntrypoint);
    write(folder / "Sources" / "configure.swift", options.includeErrorPages ? kConfigureWithErrorPages : kConfigure);
    write(folder / "Sources" / "routes.swift", kRoutes);
    if (options.includeErrorPages) {
        write(folder / "Sources" / "ErrorPageMiddleware.swift", QMErrorPageSupport::middlewareSource);
        const fs::path views = folder / "Resources" / "Views";
        fs::create_directories(views);
        // Writes 404.leaf, 500.leaf and error.leaf.
        for (const auto& page : kErrorPages)
            write(views / (std::string(page.name) + ".leaf"),
                  QMErrorPageSupport::standaloneErrorLeaf(page.codeLabel, page.title, page.message));
    }
    write(folder / "Tests" / "AppTests" / "AppTests.swift", kTests);
    // Written before git runs, so the ignore rules are in place for the first commit.
    write(folder / ".gitignore", QMGitService::vaporGitignore);
    // Written as every other change of .env is (a new one readable by its
    // owner only: the project's database password joins these).
    {
        // Gives each variable a fresh identifier and fills in the fields that are the same for all
        // four.
        auto variable = [](std::string key, std::string value) {
            return QMEnvironmentVariable{QMUUID::random(), std::move(key), std::move(value), std::nullopt, true};
        };
        // Numbers are stored as text, so a port of 8080 becomes PORT with the value 8080. The mail
        // host is the loopback address, which means mail goes to a server on the same machine.
        const std::vector<QMEnvironmentVariable> variables = {
            variable("PORT", std::to_string(options.port)), variable("MAIL_HOST", "127.0.0.1"),
            variable("MAIL_PORT", std::to_string(options.mailPort)), variable("MAIL_ENCRYPTION", "none")};
        std::error_code failure;
        QMEnvFileWriter::write(variables, std::nullopt, folder, 3, failure);
        // The writer reports through an error code; turning it into an exception makes a missing
        // .env fail the creation, unlike a failure of git.
        if (failure) throw fs::filesystem_error("couldn't write .env", folder / ".env", failure);
    }

    // An empty initializer skips this step. The result of the call is not looked at, so an answer
    // of false is treated like an exception: the project stands.
    if (options.initializeGitRepository && git) {
        try {
            std::string message(firstCommitMessage);
            co_await git(folder, std::move(message));
        } catch (...) {
            // A project is made even when git is missing or fails.
        }
    }
    co_return folder;
}

// Changes the name in the manifest and nothing else; the folder is not renamed here. An unusable
// name, an unreadable manifest, a name that can't be located and a failed write all end without an
// error, so a caller that must know has to read the file again.
void QMProjectScaffold::rewritePackageName(const fs::path& projectFolder, const std::string& newName) {
    if (!isUsableName(newName)) return;
    const fs::path manifest = projectFolder / "Package.swift";
    auto text = qm::projectfile::readUTF8(manifest);
    if (!text) return;
    // Only the package's own name: a manifest where it can't be found for
    // sure is left as it is.
    auto edited = QMManifestName::replacing(*text, "\"" + swiftStringContents(newName) + "\"");
    // An identical result is not written, which leaves the file and its modification time
    // untouched.
    if (!edited || *edited == *text) return;
    const std::string& rewritten = *edited;
    try {
        qm::projectfile::writeAtomically(manifest, rewritten);
    } catch (...) {
        // A manifest that cannot be written keeps its old name.
    }
}
