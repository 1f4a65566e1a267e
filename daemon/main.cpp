#include "QMVersion.hpp"

#include <cstdio>

int main() {
    std::fprintf(stderr, "quillmered: version %s — the daemon's socket is not available in this build yet\n",
                 QMVersion::current);
    return 0;
}
