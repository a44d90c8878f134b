# Installs the whole build with `cmake --install --prefix /usr` into a staging
# directory (DESTDIR) and checks that every file lands where the README's
# "Installing" section says, and nothing anywhere else: the daemon, the bus policy
# where the system bus reads it, a unit that starts the daemon from the installed
# binary directory, the library, its header and its pkg-config file (and, in a
# build with the stand-ins, the stand-ins beside the library).
# cmake -DBUILD_DIR=<build tree> -DLIBDIR=<CMAKE_INSTALL_LIBDIR> -DSTANDINS=<ON|OFF>
#       -DSCRATCH=<dir> -P check_packaging.cmake
file(REMOVE_RECURSE ${SCRATCH})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${SCRATCH}
          ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}\n${err}")
endif()

# The library directory is the one the build was configured with:
# lib/x86_64-linux-gnu for the prefix /usr on Debian, lib for /usr/local.
set(daemon ${SCRATCH}/usr/bin/pexar-scene-daemon)
set(policy ${SCRATCH}/usr/share/dbus-1/system.d/com.vardo.PexarScene.conf)
set(unit ${SCRATCH}/usr/lib/systemd/system/pexar-scene-daemon.service)
set(library ${SCRATCH}/usr/${LIBDIR}/libpexar_scene.so.1)
set(header ${SCRATCH}/usr/include/pexar_scene.h)
set(pc ${SCRATCH}/usr/${LIBDIR}/pkgconfig/pexar-scene.pc)
set(expected ${daemon} ${policy} ${unit} ${library} ${SCRATCH}/usr/${LIBDIR}/libpexar_scene.so.1.0.0
  ${SCRATCH}/usr/${LIBDIR}/libpexar_scene.so ${header} ${pc})
foreach(f ${expected})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
execute_process(COMMAND test -x ${daemon} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "not executable: ${daemon}")
endif()

# Nothing else, anywhere: a file put elsewhere is as wrong as a missing one.
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${SCRATCH}/*)
foreach(f ${installed})
  list(FIND expected ${f} at)
  if(NOT at EQUAL -1)
    continue()
  endif()
  if(STANDINS AND f MATCHES "^${SCRATCH}/usr/${LIBDIR}/pexar-scene/platform/lib[a-z0-9_]+\\.so\\.1$")
    continue()
  endif()
  message(FATAL_ERROR "installed where the README names nothing: ${f}")
endforeach()

file(READ ${policy} text)
foreach(want [[<allow own="com.vardo.PexarScene"/>]] [[<policy user="root">]]
        [[<allow own="com.vardo.PexarScene.ConnectionWatch"/>]]
        [[<allow send_destination="com.vardo.PexarScene"/>]]
        [[<policy context="mandatory">]]
        [[<deny send_destination="com.vardo.PexarScene.ConnectionWatch"/>]])
  string(FIND "${text}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "bus policy lacks ${want}")
  endif()
endforeach()
file(READ ${unit} text)
foreach(want "ExecStart=/usr/bin/pexar-scene-daemon\n" "BusName=com.vardo.PexarScene\n" "Type=dbus\n"
        "WantedBy=multi-user.target\n")
  string(FIND "${text}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "unit lacks ${want}")
  endif()
endforeach()
file(READ ${pc} text)
string(FIND "${text}" "libdir=\${prefix}/${LIBDIR}\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "pkg-config file names another library directory than ${LIBDIR}:\n${text}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "installs where the README says")
