/*
 * Runs a blocking HTTP server on a thread of its own, and makes the archives and digests its tests
 * compare against. The constructor binds and listens before the thread starts; the thread then
 * takes one connection at a time, reads one request, looks up its path and closes the connection
 * after the reply. Routes and the request count are shared with the test's thread under one mutex,
 * so routes can be added or replaced while the server runs. The destructor makes the blocked
 * accept fail, which ends the loop, and then joins.
 */
#include "QMArchiveServerSupport.hpp"

#include "QMTestSupport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>

#include <cstdlib>
#include <stdexcept>

namespace qmtest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct ArchiveServer::State {
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::mutex mutex;
    std::map<std::string, Route> routes;
    int requests = 0;
    unsigned short port = 0;
};

ArchiveServer::ArchiveServer() : state_(std::make_shared<State>()) {
    auto& acceptor = state_->acceptor;
    // Port 0 lets the system choose a free port; the chosen one is read back after the bind, for
    // url() to use.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    state_->port = acceptor.local_endpoint().port();
    thread_ = std::thread([state = state_] {
        for (;;) {
            tcp::socket socket(state->context);
            boost::system::error_code error;
            state->acceptor.accept(socket, error);
            if (error) return;
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request, error);
            // A connection that ends before a whole request was read is not counted and doesn't
            // stop the server.
            if (error) continue;
            Route route{404, "not found", true};
            {
                std::lock_guard lock(state->mutex);
                ++state->requests;
                const auto found = state->routes.find(std::string(request.target()));
                // The route is copied, so the reply is sent without the lock and serve() may
                // replace the entry meanwhile.
                if (found != state->routes.end()) route = found->second;
            }
            if (route.raw) {
                asio::write(socket, asio::buffer(*route.raw), error);
                socket.shutdown(tcp::socket::shutdown_both, error);
                continue;
            }
            http::response<http::string_body> response(static_cast<http::status>(route.status), request.version());
            response.set(http::field::connection, "close");
            response.body() = route.body;
            if (route.announcesLength)
                response.prepare_payload();
            else
                response.chunked(true);
            http::write(socket, response, error);
            socket.shutdown(tcp::socket::shutdown_both, error);
        }
    });
}

ArchiveServer::~ArchiveServer() {
    boost::system::error_code ignored;
    // Cancelling reaches asynchronous operations only, and the thread sits in a synchronous
    // accept. The shutdown is what wakes it, and without that the join would wait forever.
    state_->acceptor.cancel(ignored);
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    state_->acceptor.close(ignored);
    thread_.join();
}

void ArchiveServer::serve(const std::string& path, Route route) {
    std::lock_guard lock(state_->mutex);
    state_->routes[path] = std::move(route);
}

std::string ArchiveServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(state_->port) + path;
}

int ArchiveServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::string makeArchive(const std::filesystem::path& folder) {
    TempDir scratch("qm-archive");
    const auto archive = scratch / "a.tar.gz";
    // P keeps absolute and ".." names; the transform turns "./bin/prog" into "pkg/bin/prog".
    const std::string command = "cd '" + folder.string() + "' && /usr/bin/tar -czPf '" + archive.string() +
                                "' --transform 's,^\\./,pkg/,' . 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed");
    return readFile(archive);
}

std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text;
}

}  // namespace qmtest
