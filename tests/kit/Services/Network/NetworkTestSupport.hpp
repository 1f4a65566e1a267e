#pragma once

// Helpers of the network service tests: an io_context running on its own
// thread for the services' strands, and an in-memory trust store.

#include "Core/Async.hpp"
#include "Platform/QMTrustStore.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

class BackgroundContext {
public:
    BackgroundContext() : guard_(context_.get_executor()), thread_([this] { context_.run(); }) {}
    ~BackgroundContext() {
        guard_.reset();
        context_.stop();
        thread_.join();
    }
    qm::Executor executor() { return context_.get_executor(); }
    template <class T>
    T run(qm::async<T> task) {
        return qm::runBlocking(context_.get_executor(), std::move(task));
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Keeps certificates and their trust in memory; statuses can be forced.
class FakeTrustStore : public QMTrustStore {
public:
    std::map<std::string, bool> certificates;  // DER -> trusted
    std::vector<std::string> calls;
    std::int32_t addStatus = success;
    std::int32_t trustStatus = success;

    std::int32_t addCertificate(const std::string& der, const std::string& label) override {
        calls.push_back("add " + label);
        if (addStatus != success) return addStatus;
        if (certificates.count(der)) return duplicateItem;
        certificates[der] = false;
        return success;
    }
    std::int32_t deleteCertificate(const std::string& der) override {
        calls.push_back("delete");
        return certificates.erase(der) ? success : itemNotFound;
    }
    std::int32_t copyTrustSettings(const std::string& der) override {
        auto it = certificates.find(der);
        return it != certificates.end() && it->second ? success : itemNotFound;
    }
    std::int32_t setTrustSettings(const std::string& der) override {
        calls.push_back("trust");
        if (trustStatus != success) return trustStatus;
        auto it = certificates.find(der);
        if (it == certificates.end()) return itemNotFound;
        it->second = true;
        return success;
    }
    std::int32_t removeTrustSettings(const std::string& der) override {
        calls.push_back("untrust");
        auto it = certificates.find(der);
        if (it == certificates.end()) return itemNotFound;
        it->second = false;
        return success;
    }
};

}  // namespace nettest
