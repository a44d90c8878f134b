# pexar_platform_library(<target> STANDIN <standin-target> LIBRARY <real-name> INCLUDE <dir>)
#
# Defines the INTERFACE target <target> through which the product links one of the
# platform's closed libraries: with PEXAR_PLATFORM_STANDINS=ON the project's stand-in
# shared library, otherwise the installed real library lib<real-name>.so looked up in
# PEXAR_PLATFORM_LIBDIR and the default library paths. Either way <dir> holds the
# project's C declarations of the library's functions. The program finds the library
# at run time through its RUNPATH or the system's library paths.
include_guard(GLOBAL)

# Where an installed program finds installed stand-ins.
set(PEXAR_STANDIN_INSTALL_LIBDIR "${CMAKE_INSTALL_LIBDIR}/pexar-scene/platform" CACHE INTERNAL
  "where installed stand-ins go")

function(pexar_platform_library target)
  cmake_parse_arguments(P "" "STANDIN;LIBRARY;INCLUDE" "" ${ARGN})
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${P_INCLUDE})
  if(PEXAR_PLATFORM_STANDINS)
    target_link_libraries(${target} INTERFACE ${P_STANDIN})
    install(TARGETS ${P_STANDIN} LIBRARY DESTINATION ${PEXAR_STANDIN_INSTALL_LIBDIR} NAMELINK_SKIP)
  else()
    find_library(PEXAR_REAL_${P_LIBRARY} NAMES ${P_LIBRARY}
      HINTS ${PEXAR_PLATFORM_LIBDIR} REQUIRED)
    target_link_libraries(${target} INTERFACE ${PEXAR_REAL_${P_LIBRARY}})
  endif()
endfunction()
