# The hosting service's endpoints are deployment settings. The defaults lie
# under the reserved .invalid domain, so an unconfigured build fails with a
# clear "can't reach" error instead of contacting anyone.
set(QM_HOSTING_API_HOST "api.nimbrost.invalid" CACHE STRING "Host of the hosting service's REST API (https)")
set(QM_HOSTING_ACCOUNT_HOST "account.nimbrost.invalid" CACHE STRING "Host of the hosting account service (https)")
set(QM_HOSTING_RELAY_HOST "relay.nimbrost.invalid" CACHE STRING "Host of the share relay (wss)")
set(QM_HOSTING_SITES_DOMAIN "sites.nimbrost.invalid" CACHE STRING "Domain under which published sites answer")
set(QM_HOSTING_WEB_HOST "nimbrost.invalid" CACHE STRING "Host of the hosting service's web site (https)")
set(QM_HOSTING_DASHBOARD_HOST "dashboard.nimbrost.invalid" CACHE STRING "Host of the hosting service's dashboard (https)")
configure_file(${CMAKE_CURRENT_LIST_DIR}/QMHostingEndpoints.hpp.in
               ${CMAKE_BINARY_DIR}/generated/QMHostingEndpoints.hpp @ONLY)
