# The product website the application links to (licence gate, Help menu,
# release notes). The default lies under the reserved .invalid domain, so an
# unconfigured build links nowhere real.
set(QM_WEBSITE_HOST "www.quillmere.invalid" CACHE STRING "Host of the product website (https): /privacy, /terms, /changelog")
configure_file(${CMAKE_CURRENT_LIST_DIR}/QMWebsiteHost.hpp.in
               ${CMAKE_BINARY_DIR}/generated/QMWebsiteHost.hpp @ONLY)
