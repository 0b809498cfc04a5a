# The Debian package (CPack, DEB generator): the server, its systemd unit, its settings file
# and the nginx recipe. scripts/package.sh builds it from the release build.

install(TARGETS tapwire-mcp RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/tapwire-mcp.service
        DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/tapwire-mcp.default
        DESTINATION /etc/default RENAME tapwire-mcp)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/operations.md
        DESTINATION share/doc/tapwire-mcp)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/nginx/tapwire-mcp.conf
        DESTINATION share/doc/tapwire-mcp/nginx)

set(TAPWIRE_PACKAGE_MAINTAINER "Korvel <tapwire@korvel.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

# Debian versions start with a digit: v1.8.1 becomes 1.8.1.
string(REGEX REPLACE "^v" "" tapwire_deb_version "${TAPWIRE_VERSION}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tapwire-mcp)
set(CPACK_PACKAGE_VERSION "${tapwire_deb_version}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP server for tapwire VoIP telemetry in Prometheus and Jaeger")
set(CPACK_PACKAGE_DESCRIPTION
    "An MCP (Model Context Protocol) server through which an AI assistant investigates the
telemetry of the tapwire VoIP capture product: metric queries against a Prometheus-API
store, trace searches against a Jaeger query service, catalogs and guides. It runs as a
hardened systemd service configured in /etc/default/tapwire-mcp.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAPWIRE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies come from dpkg-shlibdeps (package dpkg-dev). It cannot see
# libcurl, which the server loads at start (dlopen), so that one is named here, as is
# init-system-helpers for the maintainer scripts; CA certificates serve https stores.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.74), init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx, prometheus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
