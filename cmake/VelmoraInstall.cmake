# What `cmake --install` puts where, and the Debian packages CPack makes of it.
#
# Three components:
#   Runtime      kelvane and kelvanectl in bin/, and kelvane's systemd unit;
#   Client       the Tidewell test client (client, tidewell-cli), apart
#                because it needs Qt, which a server does not;
#   Development  the framework's layers and the service layer above them
#                (headers in include/velmora/<Folder>/, static libraries) and
#                the CMake package that finds them: find_package(Velmora)
#                gives Velmora::Platform, Velmora::Win32, Velmora::Socket,
#                Velmora::OpenSSL and Velmora::Service, each bringing the
#                layers below it; the examples as source and the guide in
#                share/velmora/.
# Test, benchmark and load programs are not installed; tls-echo and tcp-echo
# are the benchmark twins of kelvane and stay in the build tree with them.

include(CMakePackageConfigHelpers)

set(VELMORA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velmora)

# Programs (the dialog's target is `client`, its program tidewell).
foreach(program kelvane kelvanectl)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  endif()
endforeach()
foreach(program client tidewell-cli)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Client)
  endif()
endforeach()

# systemd looks for system units in lib/systemd/system, not in the
# architecture's library directory.
if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/kelvane.service)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kelvane.service
          DESTINATION lib/systemd/system COMPONENT Runtime)
endif()

# The framework: every header of each layer's folder (public headers include
# the folder's internal ones), the libraries, and their exported targets.
set(velmora_layers Platform Win32 Socket VelmoraOpenSSL Service)
# The SSL layer's target has the Velmora prefix in the tree; its exported
# name is that of its folder.
set_target_properties(VelmoraOpenSSL PROPERTIES EXPORT_NAME OpenSSL)
add_library(Velmora::OpenSSL ALIAS VelmoraOpenSSL)
# I/O threads turn hardware faults into exceptions, so the code a service
# runs on them is compiled as the framework is.
target_compile_options(Platform INTERFACE $<INSTALL_INTERFACE:-fnon-call-exceptions>)

# The fault-injection seam is the test programs' alone (Platform/CMakeLists.txt):
# its header stays out too.
foreach(folder Platform Win32 Socket OpenSSL Service)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmora/${folder}
          COMPONENT Development
          FILES_MATCHING PATTERN "*.h"
          PATTERN "FaultInjection.h" EXCLUDE)
endforeach()

# The examples as source, buildable on their own against the package, and
# the guide that walks them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/examples COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/docs/guide.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora COMPONENT Development)

install(TARGETS ${velmora_layers} EXPORT VelmoraTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(EXPORT VelmoraTargets NAMESPACE Velmora:: DESTINATION ${VELMORA_CMAKE_DIR}
        COMPONENT Development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VelmoraConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/VelmoraConfig.cmake
                              INSTALL_DESTINATION ${VELMORA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VelmoraConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VelmoraConfig.cmake ${CMAKE_BINARY_DIR}/VelmoraConfigVersion.cmake
        DESTINATION ${VELMORA_CMAKE_DIR} COMPONENT Development)

# Debian packages: `cpack -G DEB` in the build directory makes
#   velmora_<version>_<arch>.deb      kelvane, kelvanectl and the unit,
#   tidewell_<version>_<arch>.deb     the test client (with the client build),
#   velmora-dev_<version>_<arch>.deb  the framework for building services.
# Each holds the copyright file and the changelog in share/doc/<package>/;
# the programs are stripped; velmora's maintainer scripts make the user
# kelvane and /etc/kelvane and tell systemd of the unit (packaging/debian/).
set(VELMORA_MAINTAINER "The Velmora authors <velmora@velmora.invalid>")
set(velmora_doc_packages velmora velmora-dev)
set(velmora_doc_components Runtime Development)
if(TARGET tidewell-cli)
  list(APPEND velmora_doc_packages tidewell)
  list(APPEND velmora_doc_components Client)
endif()
# Debian wants the changelog compressed with gzip -9n (no name, no time).
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
               ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)
foreach(package component IN ZIP_LISTS velmora_doc_packages velmora_doc_components)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          COMPONENT ${component})
endforeach()

# Manual pages, compressed as Debian wants them.
foreach(page kelvane:Runtime kelvanectl:Runtime tidewell:Client tidewell-cli:Client)
  string(REPLACE ":" ";" page ${page})
  list(GET page 0 name)
  list(GET page 1 component)
  if(component STREQUAL "Client" AND NOT TARGET tidewell-cli)
    continue()
  endif()
  execute_process(COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/man/${name}.1
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${name}.1.gz
                  COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${name}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "The Velmora authors")
set(CPACK_PACKAGE_CONTACT "${VELMORA_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
if(TARGET tidewell-cli)
  list(APPEND CPACK_COMPONENTS_ALL Client)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME velmora)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
# The programs' shared libraries (OpenSSL, the C++ run-time, Qt for the
# client) become dependencies through dpkg-shlibdeps.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# postinst makes the system user with adduser.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tidewell)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME velmora-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# Static libraries only: what a service links against them.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libssl-dev (>= 3.0), cmake (>= 3.25), g++ (>= 4:12)")
# Each package's Description: its first line the summary, the rest the long
# description (CPACK_PACKAGE_DESCRIPTION_SUMMARY stays unset, or CPack would
# put it in front of all three).
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "TLS echo server kelvane and its control tool
kelvane listens on ports 5001 and 5002, the second demanding a client
certificate, runs TLS on every connection and sends every length-prefixed
message back. kelvanectl shuts it down, pauses it and prints its counters.
It runs as the systemd service kelvane.service, as the system user kelvane,
with its certificates in /etc/kelvane. A test client is in the package
tidewell.")
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "test client for TLS echo servers such as kelvane
tidewell is a desktop dialog (Qt) that connects to a TLS echo server, with or
without a client certificate, sends lines of text and shows their echo.
tidewell-cli does the same from standard input to standard output, for
scripts.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "asynchronous TLS socket-server framework (development files)
Headers, static libraries and the CMake package (find_package(Velmora)) of
the Velmora framework: socket I/O completing on a queue served by a pool of
threads, pooled sockets and buffers, and TLS over OpenSSL memory BIOs, for
building TLS services in C++20 on Linux.")
include(CPack)
