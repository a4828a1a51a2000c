# Install layout: GNU directory variables, DESTDIR, and `cmake --install --prefix`.
include(GNUInstallDirs)

set(QV_INITSCRIPT_NAME S50qv_watchdog CACHE STRING
    "File name of qv_watchdog's init script in init.d (S50qv_watchdog runs under BusyBox's rcS)")
set(QV_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
    "Folder of systemd units, relative to the prefix or absolute")

# What `cmake --install --component NAME` installs alone: the camera's root filesystem (its
# programs, their init script and unit), the build host's release tool, the manual pages; and
# the simulated camera with the test tools, installed only when asked for.
set(QV_CAMERA_COMPONENT camera)
set(QV_HOST_COMPONENT host)
set(QV_MAN_COMPONENT man)
set(QV_TOOLS_COMPONENT camsim)

# qv_install_configured(SOURCE DIR NAME PERMISSIONS...): installs SOURCE as DIR/NAME with the
# path of the installed qv_watchdog put in for @QV_WATCHDOG_PROGRAM@. DIR is "sysconf/SUB" or
# "unit". Both are worked out when installing, from the prefix given then: a prefix of /usr
# puts configuration under /etc, as GNUInstallDirs does, and the file names the program where
# it really lands.
function(qv_install_configured source dir name)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/installed/${name})
  if(dir STREQUAL "unit")
    set(dest_code "set(qv_dest \"${QV_SYSTEMD_UNITDIR}\")")
  elseif(dir MATCHES "^sysconf/(.*)$")
    set(sub ${CMAKE_MATCH_1})
    set(dest_code "
      set(qv_dest \"${CMAKE_INSTALL_SYSCONFDIR}\")
      if(NOT IS_ABSOLUTE \"\${qv_dest}\" AND (CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" OR CMAKE_INSTALL_PREFIX STREQUAL \"/\"))
        set(qv_dest \"/\${qv_dest}\")
      endif()
      set(qv_dest \"\${qv_dest}/${sub}\")")
  else()
    message(FATAL_ERROR "qv_install_configured: unknown folder ${dir}")
  endif()
  install(CODE "
    ${dest_code}
    if(NOT IS_ABSOLUTE \"\${qv_dest}\")
      set(qv_dest \"\${CMAKE_INSTALL_PREFIX}/\${qv_dest}\")
    endif()
    set(QV_WATCHDOG_PROGRAM \"${CMAKE_INSTALL_SBINDIR}/qv_watchdog\")
    if(NOT IS_ABSOLUTE \"\${QV_WATCHDOG_PROGRAM}\")
      set(QV_WATCHDOG_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/\${QV_WATCHDOG_PROGRAM}\")
    endif()
    configure_file(\"${src}\" \"${out}\" @ONLY)
    file(INSTALL DESTINATION \"\${qv_dest}\" TYPE FILE FILES \"${out}\" ${ARGN})
  " COMPONENT ${QV_CAMERA_COMPONENT})
endfunction()
