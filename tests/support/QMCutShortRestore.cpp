#include "QMCutShortRestore.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace qmtest {

bool leaveCutShortRestore(const std::filesystem::path& dataRoot, const qm::restore::RestoreMark::Names& names,
                          const std::function<void()>& alsoLeaves) {
    // The mark is held for as long as its restore's process lives: a child
    // marks, writes, and ends with the mark still in place.
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        try {
            new qm::restore::RestoreMark(dataRoot, names);
            if (alsoLeaves) alsoLeaves();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qmtest
