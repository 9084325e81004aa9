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

# Programs.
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
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora maintainers <velmora@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Asynchronous TLS socket-server framework and the kelvane echo server")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tidewell)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME velmora-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# Static libraries only: what a service links against them.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libssl-dev (>= 3.0), cmake (>= 3.25), g++ (>= 4:12)")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "kelvane, a TLS echo server, with its control tool and test client")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "Tidewell, a dialog and a command-line client for trying kelvane")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Headers, static libraries and CMake package of the Velmora framework")
include(CPack)
