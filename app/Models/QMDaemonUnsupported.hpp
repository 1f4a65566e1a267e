#pragma once

// An operation the application offers only while it runs the services itself.

#include <exception>
#include <string>

class QMDaemonUnsupported : public std::exception {
public:
    explicit QMDaemonUnsupported(std::string operation)
        : operation_(std::move(operation)), message_(operation_ + " isn't available in daemon mode yet.") {}
    const std::string& operation() const { return operation_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string operation_;
    std::string message_;
};
