# Deployment settings: built-in defaults that a "netvane.ini" beside the program may override.
# Development defaults point at netvane-sandbox on loopback, so a fresh build runs end to end.
set(NETVANE_SANDBOX_API_PORT 47443 CACHE STRING "Port of the local sandbox's HTTPS API")
set(NETVANE_SERVICE_ORIGIN "https://127.0.0.1:${NETVANE_SANDBOX_API_PORT}" CACHE STRING
    "Origin of the service: API base URL and root of its web pages")
set(NETVANE_GATEWAY_HOST "127.0.0.1" CACHE STRING "Proxy gateway host of dynamic-residential lines")
set(NETVANE_BYPASS_API_HOST "127.0.0.1" CACHE STRING "Service API host that the tunnel sends around the proxy")
set(NETVANE_BYPASS_TEST_API_HOST "localhost" CACHE STRING "Service test API host that the tunnel sends around the proxy")
set(NETVANE_BYPASS_WEB_HOST "127.0.0.1" CACHE STRING "Service web-site host that the tunnel sends around the proxy")
set(NETVANE_CHANNEL_CODE "0ec819" CACHE STRING "Distribution channel code")
set(NETVANE_EXTRA_CA_FILE "" CACHE STRING "Extra CA certificate file trusted for the service (empty: none)")
