#pragma once

// A small HTTP server on 127.0.0.1 that serves archives to the downloader in
// tests: each path answers with a fixed status and body, with or without a
// Content-Length.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qmtest {

class ArchiveServer {
public:
    struct Route {
        unsigned status = 200;
        std::string body;
        bool announcesLength = true;  // else the body is sent chunked
        // When set, these bytes are sent as they are in place of a response
        // (a head that lies about the body, a body cut short) and the
        // connection is closed.
        std::optional<std::string> raw = std::nullopt;
    };

    ArchiveServer();
    ~ArchiveServer();
    ArchiveServer(const ArchiveServer&) = delete;
    ArchiveServer& operator=(const ArchiveServer&) = delete;

    void serve(const std::string& path, Route route);
    std::string url(const std::string& path) const;
    int requests() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A tar.gz made with /usr/bin/tar of `folder`'s content (kept as one
// top-level folder named "pkg"); absolute and ".." names are kept as given.
std::string makeArchive(const std::filesystem::path& folder);
// The SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256(const std::string& bytes);

}  // namespace qmtest
