# Installation (`cmake --install`) and the Debian package (CPack, scripts/package).
#
# Linux, under the prefix (/usr/local by default, /usr in the package):
#   lib/velarix-agent/velarix-agent         the agent, in its own folder: config.json and
#                                           cacert.pem are looked for beside it
#   lib/velarix-agent/cacert.pem            -> <sysconf>/velarix-agent/cacert.pem (the CA
#                                           bundle place; the link is dangling until a CA is put there)
#   bin/velarix-agent                       -> ../lib/velarix-agent/velarix-agent
#   lib/systemd/system/velarix-agent.service  (/lib/systemd/system for the prefix /usr)
#   <sysconf>/default/velarix-agent         the service's environment file
#   share/doc/velarix-agent/                README.md, copyright, changelog.gz
#   share/man/man1/velarix-agent.1.gz
#   share/lintian/overrides/velarix-agent   why the agent reads the dpkg database
# <sysconf> is /etc for the prefix /usr, <prefix>/etc otherwise.
# Windows: velarix-agent.exe with install-service.cmd and uninstall-service.cmd in the prefix.
# macOS: the agent in VX_MACOS_INSTALL_DIR and the launchd property list in
# /Library/LaunchDaemons.
include(GNUInstallDirs)

set(VX_LAUNCHD_LABEL "com.velarix.agent" CACHE STRING "launchd label of the macOS daemon (reverse-domain)")
set(VX_MACOS_INSTALL_DIR "/Library/Velarix" CACHE STRING "Folder of the agent on macOS")
set(VX_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(VX_GENERATED_PACKAGING ${CMAKE_BINARY_DIR}/packaging)

# The launchd property list is generated in every build, so its tests run everywhere.
set(VX_LAUNCHD_PLIST ${VX_GENERATED_PACKAGING}/${VX_LAUNCHD_LABEL}.plist)
configure_file(${VX_PACKAGING_DIR}/macos/velarix-agent.plist.in ${VX_LAUNCHD_PLIST} @ONLY)

if(WIN32)
  install(TARGETS velarix-agent RUNTIME DESTINATION . COMPONENT agent)
  install(FILES ${VX_PACKAGING_DIR}/windows/install-service.cmd
                ${VX_PACKAGING_DIR}/windows/uninstall-service.cmd
          DESTINATION . COMPONENT agent)
  return()
endif()
if(APPLE)
  install(TARGETS velarix-agent RUNTIME DESTINATION ${VX_MACOS_INSTALL_DIR} COMPONENT agent)
  install(FILES ${VX_LAUNCHD_PLIST} DESTINATION /Library/LaunchDaemons
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT agent)
  return()
endif()

# Compressed documents, byte for byte the same at every build (gzip -n: no name, no time).
find_program(VX_GZIP gzip REQUIRED)
foreach(doc velarix-agent.1 changelog)
  add_custom_command(OUTPUT ${VX_GENERATED_PACKAGING}/${doc}.gz
    COMMAND ${VX_GZIP} -9nc ${VX_PACKAGING_DIR}/linux/${doc} > ${VX_GENERATED_PACKAGING}/${doc}.gz
    DEPENDS ${VX_PACKAGING_DIR}/linux/${doc} VERBATIM)
endforeach()
add_custom_target(vx_packaging_docs ALL DEPENDS
  ${VX_GENERATED_PACKAGING}/velarix-agent.1.gz ${VX_GENERATED_PACKAGING}/changelog.gz)

install(TARGETS velarix-agent RUNTIME DESTINATION lib/velarix-agent COMPONENT agent)
install(FILES README.md ${VX_PACKAGING_DIR}/linux/copyright ${VX_GENERATED_PACKAGING}/changelog.gz
        DESTINATION share/doc/velarix-agent COMPONENT agent)
install(FILES ${VX_GENERATED_PACKAGING}/velarix-agent.1.gz DESTINATION share/man/man1 COMPONENT agent)
install(FILES ${VX_PACKAGING_DIR}/linux/lintian-overrides DESTINATION share/lintian/overrides
        RENAME velarix-agent COMPONENT agent)
# What depends on the prefix given at install time (the package's /usr differs from the
# build's): the unit's paths, the environment file's folder, the links.
install(CODE "set(VX_PACKAGING_DIR \"${VX_PACKAGING_DIR}\")" COMPONENT agent)
install(CODE [[
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  if(prefix STREQUAL "/usr")
    set(sysconf "/etc")
    set(unit_dir "/lib/systemd/system")
  else()
    set(sysconf "${prefix}/etc")
    set(unit_dir "${prefix}/lib/systemd/system")
  endif()
  set(VX_UNIT_EXEC "${prefix}/lib/velarix-agent/velarix-agent")
  set(VX_UNIT_ENV_FILE "${sysconf}/default/velarix-agent")
  set(stage "$ENV{DESTDIR}")
  # file(INSTALL) puts DESTDIR in front itself; configure_file and the links need it here.
  configure_file("${VX_PACKAGING_DIR}/linux/velarix-agent.service.in"
                 "${stage}${unit_dir}/velarix-agent.service" @ONLY)
  message(STATUS "Installing: ${stage}${unit_dir}/velarix-agent.service")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${stage}${unit_dir}/velarix-agent.service")
  file(INSTALL "${VX_PACKAGING_DIR}/linux/velarix-agent.default" DESTINATION "${sysconf}/default"
       RENAME velarix-agent PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(MAKE_DIRECTORY "${stage}${sysconf}/velarix-agent")
  foreach(link "bin/velarix-agent|../lib/velarix-agent/velarix-agent"
               "lib/velarix-agent/cacert.pem|${sysconf}/velarix-agent/cacert.pem")
    string(REPLACE "|" ";" parts "${link}")
    list(GET parts 0 name)
    list(GET parts 1 target)
    get_filename_component(folder "${stage}${prefix}/${name}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(CREATE_LINK "${target}" "${stage}${prefix}/${name}" SYMBOLIC)
    message(STATUS "Installing: ${stage}${prefix}/${name} -> ${target}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${stage}${prefix}/${name}")
  endforeach()
]] COMPONENT agent)

# The Debian package: scripts/package (cpack -G DEB in the build folder).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velarix-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Velarix)
set(CPACK_PACKAGE_CONTACT "Velarix Agent developers <agent@velarix.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "endpoint security agent of a Velarix management server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The agent keeps one authenticated WebSocket control channel open to
its management server, sends a system snapshot at every connect and
heartbeats with live metrics, and runs the server's tool requests on this
machine (processes, ports, services, accounts, files, commands). It runs
as the systemd service velarix-agent.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# deb-systemd-invoke of the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VX_PACKAGING_DIR}/linux/postinst
    ${VX_PACKAGING_DIR}/linux/prerm ${VX_PACKAGING_DIR}/linux/postrm
    ${VX_PACKAGING_DIR}/linux/conffiles)
set(CPACK_STRIP_FILES ON)
# The install step sees the package's prefix (/usr) and the staging folder as DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};agent;/")

include(CPack)
