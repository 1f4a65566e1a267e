// Entry of the desktop application.

#include "Views/Window/QMApplicationRun.hpp"

int main(int argc, char* argv[]) { return qmRunApplication(argc, argv); }
