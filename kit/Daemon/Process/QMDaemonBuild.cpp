#include "Daemon/Process/QMDaemonBuild.hpp"

#include <sys/stat.h>

#include <string>

std::string QMDaemonBuild::current() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return fingerprint(ec ? std::filesystem::path() : exe);
}

std::string QMDaemonBuild::fingerprint(const std::filesystem::path& file) {
    struct stat st {};
    // stat() follows every link in the path, so a link describes the file it points to.
    if (file.empty() || ::stat(file.c_str(), &st) != 0) return "0-0";
    long long seconds = static_cast<long long>(st.st_mtim.tv_sec);
    if (seconds < 0 && st.st_mtim.tv_nsec > 0) seconds += 1;  // towards zero
    return std::to_string(seconds) + "-" + std::to_string(static_cast<long long>(st.st_size));
}
