# pexar_platform_library(<target> STANDIN <standin-target> LIBRARY <real-name> INCLUDE <dir>)
#
# Defines the INTERFACE target <target> through which the product links one of the
# platform's closed libraries: with PEXAR_PLATFORM_STANDINS=ON the project's stand-in
# shared library, otherwise the platform's library in PEXAR_PLATFORM_LIBDIR. Either
# way <dir> holds the project's C declarations of the library's functions.
#
# A platform library must be in PEXAR_PLATFORM_LIBDIR under two names: its link
# name lib<real-name>.so, which the build links, and its run-time name, the soname
# that file gives (lib<real-name>.so.1), which a program linked with it loads
# through its RUNPATH (pexar_platform_runpath). A missing name fails the
# configuration with a message, for each library, that says which name must be
# where. The libraries are looked for again at every configuration, so a build
# configured anew with another PEXAR_PLATFORM_LIBDIR links the libraries of that
# directory.
#
# pexar_platform_runpath(<target>)
#
# Gives the program <target>, installed in CMAKE_INSTALL_BINDIR, the RUNPATH through
# which it finds the platform libraries: PEXAR_PLATFORM_LIBDIR, or where the
# stand-ins are installed.
include_guard(GLOBAL)

set(PEXAR_PLATFORM_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}" CACHE PATH
  "Where the platform libraries are, each by its link name and its run-time name")
# Where an installed program finds installed stand-ins.
set(PEXAR_STANDIN_INSTALL_LIBDIR "${CMAKE_INSTALL_LIBDIR}/pexar-scene/platform" CACHE INTERNAL
  "where installed stand-ins go")

# Sets <out> to the link name's path of the platform library <name> after checking
# that its run-time name is beside it.
function(pexar_find_platform_library out name)
  # Build trees configured before kept the path found first in this cache entry.
  unset(PEXAR_REAL_${name} CACHE)
  set(dir "${PEXAR_PLATFORM_LIBDIR}")
  set(link_name lib${name}.so)
  set(how "set PEXAR_PLATFORM_LIBDIR to the directory that holds each platform library by its link name lib<name>.so and by its run-time name, the soname of that file (lib<name>.so.1)")
  if(NOT CMAKE_READELF)
    message(SEND_ERROR "readelf (binutils) is needed to read the platform libraries' sonames")
    return()
  endif()
  if(NOT IS_ABSOLUTE "${dir}")
    message(SEND_ERROR "PEXAR_PLATFORM_LIBDIR is not an absolute path: '${dir}'; ${how}")
    return()
  endif()
  if(NOT EXISTS "${dir}/${link_name}")
    message(SEND_ERROR "platform library ${link_name} not found in PEXAR_PLATFORM_LIBDIR (${dir}); ${how}")
    return()
  endif()
  execute_process(COMMAND ${CMAKE_READELF} -d --wide "${dir}/${link_name}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE dynamic ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${dir}/${link_name} is not a shared library readelf can read: ${err}")
    return()
  endif()
  if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]/\n]+)\\]")
    message(SEND_ERROR "${dir}/${link_name} has no soname: a program linked with it would not find it through its RUNPATH by a run-time name")
    return()
  endif()
  set(run_name ${CMAKE_MATCH_1})
  if(NOT EXISTS "${dir}/${run_name}")
    message(SEND_ERROR "platform library ${link_name} has the run-time name ${run_name} (its soname), which is not in PEXAR_PLATFORM_LIBDIR (${dir}): the installed daemon loads it by that name from there; put the platform's ${run_name} beside ${link_name}, or ${how}")
    return()
  endif()
  message(STATUS "Platform library ${dir}/${link_name}, run-time name ${run_name}")
  set(${out} "${dir}/${link_name}" PARENT_SCOPE)
endfunction()

function(pexar_platform_library target)
  cmake_parse_arguments(P "" "STANDIN;LIBRARY;INCLUDE" "" ${ARGN})
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${P_INCLUDE})
  if(PEXAR_PLATFORM_STANDINS)
    target_link_libraries(${target} INTERFACE ${P_STANDIN})
    install(TARGETS ${P_STANDIN} LIBRARY DESTINATION ${PEXAR_STANDIN_INSTALL_LIBDIR} NAMELINK_SKIP)
  else()
    pexar_find_platform_library(path ${P_LIBRARY})
    target_link_libraries(${target} INTERFACE ${path})
  endif()
  set_property(GLOBAL APPEND PROPERTY PEXAR_PLATFORM_LIBRARIES ${P_LIBRARY})
endfunction()

function(pexar_platform_runpath target)
  if(PEXAR_PLATFORM_STANDINS)
    # Relative to the installed program, so that it holds for the prefix given at
    # install time too.
    file(RELATIVE_PATH to_standins /${CMAKE_INSTALL_BINDIR} /${PEXAR_STANDIN_INSTALL_LIBDIR})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_standins}")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${PEXAR_PLATFORM_LIBDIR}")
  endif()
endfunction()
