# The installed layout (`cmake --install build/<flavour>`, as root):
#   <prefix>/bin/quilvpn, tunnel-helper            programs, each with its .sig
#   <prefix>/lib/libnimbrel-core.so, libnimbrel-api.so   the core, each with its .sig
#   <prefix>/lib/libquil-app.so                     the app's library
#   <prefix>/lib/libquil-camera.so                  its camera, loaded when first used
#   <prefix>/lib/libquil-update-archive.so          the reader of update archives, loaded when
#                                                   an update is checked
#   <prefix>/libexec/quilvpn-install-update         the root step that installs a checked update
# The prefix is /opt/quilvpn unless one is given. Files are 0755 (signatures 0644): the helper
# trusts them only while root owns them and nobody else may write them. The component "helper"
# is the helper with the core it loads; "app" is the app with the core it loads in its own
# process.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/quilvpn CACHE PATH "Where cmake --install puts Quil VPN" FORCE)
endif()
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

function(quil_install target destination component)
  if(NOT TARGET ${target})
    return()
  endif()
  set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  install(TARGETS ${target}
    RUNTIME DESTINATION bin COMPONENT ${component} PERMISSIONS ${mode}
    LIBRARY DESTINATION lib COMPONENT ${component} PERMISSIONS ${mode})
  if(TARGET ${target}-signature)
    install(FILES $<TARGET_FILE:${target}>.sig DESTINATION ${destination} COMPONENT ${component}
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endfunction()

foreach(component helper app)
  quil_install(nimbrel-core lib ${component})
  quil_install(nimbrel-api lib ${component})
endforeach()
quil_install(tunnel-helper bin helper)
quil_install(quilvpn bin app)
quil_install(quil-app lib app)
quil_install(quil-camera lib app)
quil_install(quil-update-archive lib app)
if(TARGET quilvpn-install-update)
  install(TARGETS quilvpn-install-update RUNTIME DESTINATION libexec COMPONENT app
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

# The demo (component "demo", installed only when asked for by name): the stand-in service, its
# update feed and the script that runs a command beside it, so that scripts/run can start them as a user who cannot
# read the build tree.
if(TARGET quil-service)
  install(TARGETS quil-service RUNTIME DESTINATION bin COMPONENT demo EXCLUDE_FROM_ALL
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  install(PROGRAMS "${PROJECT_SOURCE_DIR}/scripts/with-service" DESTINATION libexec
    COMPONENT demo EXCLUDE_FROM_ALL)
  # The service's update feed looks for its signed package beside the program's folder.
  install(DIRECTORY "${CMAKE_BINARY_DIR}/update-feed/" DESTINATION update-feed
    COMPONENT demo EXCLUDE_FROM_ALL
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES_MATCHING PATTERN "*.tar.gz" PATTERN "*.tar.gz.sig" PATTERN "content" EXCLUDE)
endif()

# The desktop entry (<prefix>/share/applications/quilvpn.desktop, component "desktop"): makes the
# installed quilvpn the handler of quilvpn: links, passed as its argument. Written at install time
# so that it names the prefix actually installed to.
install(CODE "
  set(QUIL_BIN \"\${CMAKE_INSTALL_PREFIX}/bin\")
  configure_file(\"${PROJECT_SOURCE_DIR}/host/quilvpn.desktop.in\"
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/quilvpn.desktop\" @ONLY)
  file(CHMOD \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/quilvpn.desktop\"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/quilvpn.desktop\")
" COMPONENT desktop)
