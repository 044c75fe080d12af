# The Debian package, made by `./dev deb` (cpack -G DEB in the build folder).
# Included only with -DZARN_DEB=ON: it adds install rules and CPack settings,
# and builds nothing of its own.
set(ZARN_DEB_MAINTAINER "zarn-client developers <zarn-client@example.org>" CACHE STRING
    "the Maintainer field of the Debian package and its changelog")
set(deb ${CMAKE_BINARY_DIR}/deb)
file(MAKE_DIRECTORY ${deb})

# The unit as the package installs it: the program from /usr/bin, run as the
# package's system user (systemd hands /var/lib/zarn-client to it through
# StateDirectory). The manual-install notes at the top of the file are left out.
file(READ ${CMAKE_SOURCE_DIR}/packaging/zarn-client.service unit)
string(REGEX REPLACE "^(#[^\n]*\n)+" "" unit "${unit}")
string(REPLACE "[Unit]\n" "[Unit]\nDocumentation=man:zarn-client(1)\n" unit "${unit}")
string(REPLACE "ExecStart=/usr/local/bin/zarn-client"
               "User=zarn-client\nGroup=zarn-client\nExecStart=/usr/bin/zarn-client" unit "${unit}")
if(NOT unit MATCHES "\nUser=zarn-client\n" OR NOT unit MATCHES "\nExecStart=/usr/bin/zarn-client ")
  message(FATAL_ERROR "packaging/zarn-client.service: no ExecStart=/usr/local/bin/zarn-client line to adapt")
endif()
file(WRITE ${deb}/zarn-client.service "# systemd unit of the zarn-client Debian package.\n${unit}")

# Debian wants the changelog and the manual page compressed with gzip -9n (no
# name, no time stamp, so the package builds the same each time).
configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/changelog.in ${deb}/changelog @ONLY)
foreach(pair "changelog;changelog.gz" "${CMAKE_SOURCE_DIR}/packaging/deb/zarn-client.1;zarn-client.1.gz")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(NOT IS_ABSOLUTE ${from})
    set(from ${deb}/${from})
  endif()
  execute_process(COMMAND gzip -9nc ${from} OUTPUT_FILE ${deb}/${to} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${from} failed")
  endif()
endforeach()
# Maintainer scripts with the modes dpkg expects.
foreach(script postinst prerm postrm)
  file(COPY ${CMAKE_SOURCE_DIR}/packaging/deb/${script} DESTINATION ${deb}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

install(TARGETS zarn-client RUNTIME DESTINATION bin)
install(FILES ${deb}/zarn-client.service DESTINATION /lib/systemd/system)
install(FILES ${deb}/zarn-client.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/copyright ${deb}/changelog.gz
              ${CMAKE_SOURCE_DIR}/packaging/deb/README.Debian DESTINATION share/doc/zarn-client)
# `cpack` installs what is built; it does not build the tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarn-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZARN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# The first line is the synopsis; CPack indents the rest and writes an empty
# line as the " ." that separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "agent that keeps frpc configured for a management server
zarn-client authenticates to a central management server with a client ID
and key, fetches this client's tunnel configuration, writes the frpc
configuration file, runs frpc and reloads it when the configuration
changes. A local web panel on 127.0.0.1:7400 takes the settings and shows
the state of every proxy.

The package runs it as the systemd service zarn-client under its own
system user, with its files in /var/lib/zarn-client.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb}/postinst ${deb}/prerm ${deb}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
