# Installs the bus service's packaging files into a scratch directory and checks
# them: the bus policy where the system bus reads it, and a unit that starts the
# daemon from the installed binary directory.
# cmake -DINSTALL_SCRIPT=<cmake_install.cmake> -DSCRATCH=<dir> -P check_packaging.cmake
file(REMOVE_RECURSE ${SCRATCH})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${SCRATCH}
          ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=/usr -P ${INSTALL_SCRIPT}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
set(policy ${SCRATCH}/usr/share/dbus-1/system.d/com.vardo.PexarScene.conf)
set(unit ${SCRATCH}/usr/lib/systemd/system/pexar-scene-daemon.service)
foreach(f ${policy} ${unit})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ ${policy} text)
foreach(want [[<allow own="com.vardo.PexarScene"/>]] [[<policy user="root">]]
        [[<allow send_destination="com.vardo.PexarScene"/>]])
  string(FIND "${text}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "bus policy lacks ${want}")
  endif()
endforeach()
file(READ ${unit} text)
foreach(want "ExecStart=/usr/bin/pexar-scene-daemon\n" "BusName=com.vardo.PexarScene\n" "Type=dbus\n")
  string(FIND "${text}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "unit lacks ${want}")
  endif()
endforeach()
file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "packaging installs")
