# Generates the version constants compiled into both programs.
set(QM_VERSION_STRING "1.23.0")
set(QM_BUILD_STRING "0")
configure_file(${CMAKE_CURRENT_LIST_DIR}/QMVersion.hpp.in
               ${CMAKE_BINARY_DIR}/generated/QMVersion.hpp @ONLY)
