#include "Services/Async/QMBackgroundWork.hpp"

namespace qm::background {

QThreadPool& pool() {
    // Ends with the program, after waiting for the work under way.
    static QThreadPool threads;
    return threads;
}

void settleQtPool() { QThreadPool::globalInstance()->setMaxThreadCount(1); }

}  // namespace qm::background
