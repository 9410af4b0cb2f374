# Installation layout and the Debian package (cpack in the build directory).
#
# The agent looks for its configuration at <parent of its bin directory>/etc/cfg.json, so the
# program and the configuration go below one prefix, side by side:
#   <prefix>/bin/agent
#   <prefix>/etc/cfg.json          (the example configuration; a conffile in the package)
#   /lib/systemd/system/kestrel3-agent.service
#   /usr/share/man/man8/kestrel3-agent.8.gz, /usr/share/doc/kestrel3-agent/{copyright,changelog.gz}
# The package uses the prefix /opt/kestrel3-agent: a prefix of its own keeps etc/cfg.json out of
# /usr (a /usr prefix would make the agent look for /usr/etc/cfg.json).

set(K3_PACKAGE_PREFIX "/opt/kestrel3-agent" CACHE PATH
    "Install prefix of the agent inside the Debian package")
set(K3_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH
    "Directory of the systemd unit (a relative path is taken below the install prefix)")

install(TARGETS agent RUNTIME DESTINATION bin)
# 0600: the configuration holds the agent token.
install(FILES ${PROJECT_SOURCE_DIR}/etc/cfg.example.json DESTINATION etc RENAME cfg.json
        PERMISSIONS OWNER_READ OWNER_WRITE)

# The unit names the program by its installed path, known only when installing (cmake --install
# --prefix, or cpack with K3_PACKAGE_PREFIX), so it is written then.
set(K3_UNIT_FILE ${PROJECT_BINARY_DIR}/packaging/kestrel3-agent.service)
install(CODE "
  set(K3_UNIT_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/kestrel3-agent.service.in\"
                 \"${K3_UNIT_FILE}\" @ONLY)
")
install(FILES ${K3_UNIT_FILE} DESTINATION ${K3_SYSTEMD_UNIT_DIR})

# The documents Debian expects of a package: the manual page (man8, gzipped), the copyright file
# and the changelog (gzipped). They are compressed when the build is configured, with -n so that
# the archives carry no time stamp or name and rebuild byte for byte.
set(K3_DOC_DIR ${PROJECT_BINARY_DIR}/packaging/doc)
file(MAKE_DIRECTORY ${K3_DOC_DIR})
foreach(doc kestrel3-agent.8 changelog)
  execute_process(COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/${doc}
                  OUTPUT_FILE ${K3_DOC_DIR}/${doc}.gz COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/packaging/${doc})
endforeach()
set(K3_DOC_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${K3_DOC_DIR}/kestrel3-agent.8.gz DESTINATION /usr/share/man/man8
        PERMISSIONS ${K3_DOC_PERMISSIONS})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${K3_DOC_DIR}/changelog.gz
        DESTINATION /usr/share/doc/kestrel3-agent PERMISSIONS ${K3_DOC_PERMISSIONS})

# Debian control files: the configuration is a conffile (an upgrade keeps local changes), and the
# maintainer scripts register the service where systemd runs.
configure_file(${PROJECT_SOURCE_DIR}/packaging/conffiles.in
               ${PROJECT_BINARY_DIR}/packaging/conffiles @ONLY)

# cpack installs through the "preinstall" target, which would otherwise first build every
# target of the tree (tests and benchmarks included); the package needs only the agent, which
# scripts/package-test.sh builds before calling cpack. This also makes `make install` stop
# building everything first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kestrel3-agent")
set(CPACK_PACKAGE_VENDOR "kestrel3")
set(CPACK_PACKAGE_CONTACT "kestrel3 developers <maintainers@kestrel3.invalid>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "kestrel3 host monitoring agent")
# Lines of the extended description stay below 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "Measures a Linux host from /proc, /sys and a few commands and delivers the\nsamples over gRPC to the kestrel3 back end; serves a local HTTP API.")
# Absolute destinations (the unit) need the staging directory given as DESTDIR; the prefix the
# package installs to is then the install prefix of that run.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "${K3_PACKAGE_PREFIX}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${K3_PACKAGE_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_PACKAGE_NAME "kestrel3-agent")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Shared libraries are found by dpkg-shlibdeps; the programs the collectors run are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
