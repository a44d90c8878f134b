# Installs the whole build with `cmake --install --prefix /usr` into a staging
# directory (DESTDIR) and checks that every file lands where the README's
# "Installing" section says, and nothing anywhere else: the daemon, the bus policy
# where the system bus reads it, a unit that starts the daemon from the installed
# binary directory, the library, its header and its pkg-config file with plain
# paths (and, in a build with the stand-ins, the stand-ins beside the library);
# the directories of the scene files and their templates, owned by root with mode
# 0755; that the daemon's RUNPATH is PEXAR_PLATFORM_LIBDIR and nothing else (or,
# with the stand-ins, where they are installed, relative to the daemon), with no
# RPATH; and that the loader finds each platform library the daemon needs by its
# run-time name there.
# cmake -DBUILD_DIR=<build tree> -DLIBDIR=<CMAKE_INSTALL_LIBDIR> -DSTANDINS=<ON|OFF>
#       -DPLATFORM_LIBDIR=<PEXAR_PLATFORM_LIBDIR> -DPLATFORM_LIBS=<name,name,...>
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
foreach(want "prefix=/usr\n" "libdir=\${prefix}/${LIBDIR}\n" "includedir=\${prefix}/include\n")
  string(FIND "${text}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "pkg-config file lacks ${want}:\n${text}")
  endif()
endforeach()

# The directories the daemon's file methods need, made by the install.
foreach(dir etc/pexar-scene etc/pexar-scene/scene etc/pexar-scene/data)
  if(NOT IS_DIRECTORY ${SCRATCH}/${dir})
    message(FATAL_ERROR "directory not installed: /${dir}")
  endif()
  execute_process(COMMAND stat -c "%a %u:%g" ${SCRATCH}/${dir} OUTPUT_VARIABLE mode_owner
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE " .*" "" mode "${mode_owner}")
  if(NOT mode STREQUAL "755")
    message(FATAL_ERROR "/${dir} has mode ${mode}, not 755")
  endif()
  list(APPEND owners "/${dir} ${mode_owner}")
endforeach()

# Each platform library: the daemon needs it by a run-time name, and the loader
# finds it by that name where the README says, through the daemon's RUNPATH
# (which, with the stand-ins, is relative to the daemon and so lies in the stage).
if(STANDINS)
  set(libdir_expected ${SCRATCH}/usr/${LIBDIR}/pexar-scene/platform)
else()
  set(libdir_expected ${PLATFORM_LIBDIR})
endif()
execute_process(COMMAND readelf -d --wide ${daemon} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
# The RUNPATH itself: one directory, that one, and no RPATH beside it. Where the
# loader finds a library (below) cannot tell the RUNPATH from the loader's own
# search when the directory is one it searches anyway, the default library
# directory for the prefix /usr.
if(NOT dynamic MATCHES "\\(RUNPATH\\)[^\n]*\\[([^]\n]*)\\]")
  message(FATAL_ERROR "the installed daemon has no RUNPATH:\n${dynamic}")
endif()
set(runpath "${CMAKE_MATCH_1}")
if(dynamic MATCHES "\\(RPATH\\)")
  message(FATAL_ERROR "the installed daemon has an RPATH:\n${dynamic}")
endif()
# With the stand-ins it is relative to the daemon's own directory.
string(REPLACE "$ORIGIN" "${SCRATCH}/usr/bin" runpath_dir "${runpath}")
cmake_path(NORMAL_PATH runpath_dir)
if(NOT runpath_dir STREQUAL libdir_expected)
  message(FATAL_ERROR "the installed daemon's RUNPATH is '${runpath}', not ${libdir_expected}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ldd ${daemon}
  OUTPUT_VARIABLE loaded COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "," ";" platform_libs "${PLATFORM_LIBS}")
list(LENGTH platform_libs count)
if(count LESS 7)
  message(FATAL_ERROR "not the platform libraries: '${PLATFORM_LIBS}'")
endif()
foreach(name ${platform_libs})
  if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[(lib${name}\\.so[^]\n]*)\\]")
    message(FATAL_ERROR "the daemon needs no lib${name}.so:\n${dynamic}")
  endif()
  set(run_name ${CMAKE_MATCH_1})
  string(REPLACE "." "\\." pattern "${run_name}")
  if(NOT loaded MATCHES "[ \t]${pattern} => (/[^ \n]*)")
    message(FATAL_ERROR "the loader does not find ${run_name} for the installed daemon:\n${loaded}")
  endif()
  set(found ${CMAKE_MATCH_1})
  cmake_path(GET found PARENT_PATH found_dir)
  cmake_path(NORMAL_PATH found_dir)
  if(NOT found_dir STREQUAL libdir_expected)
    message(FATAL_ERROR "the installed daemon loads ${run_name} from ${found_dir}, not ${libdir_expected}")
  endif()
endforeach()
file(REMOVE_RECURSE ${SCRATCH})

# Root installs, and owns what the install makes; another user owns it himself.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  message(STATUS "not root: the directories' owner was not checked")
  return()
endif()
foreach(owner ${owners})
  if(NOT owner MATCHES " 0:0$")
    message(FATAL_ERROR "not owned by root (mode uid:gid): ${owner}")
  endif()
endforeach()
message(STATUS "installs where the README says")
