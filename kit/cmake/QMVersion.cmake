# Generates the version constants compiled into both programs.
set(QM_VERSION_STRING "1.23.0")
# The build number a packager gives (-DQM_BUILD_NUMBER=212); none by default,
# and then the About window shows the version alone.
set(QM_BUILD_NUMBER "" CACHE STRING "Build number shown beside the version")
set(QM_BUILD_STRING "${QM_BUILD_NUMBER}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/QMVersion.hpp.in
               ${CMAKE_BINARY_DIR}/generated/QMVersion.hpp @ONLY)
