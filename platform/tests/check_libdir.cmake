# The platform libraries as a build with PEXAR_PLATFORM_STANDINS=OFF finds them,
# on a sample project (libdir/) that links one library as the daemon does, in one
# build tree configured again and again as an administrator would:
# - a directory without the library: the configuration stops and names
#   PEXAR_PLATFORM_LIBDIR;
# - a directory with the link name only: it stops and names the run-time name;
# - a directory with both names: the installed program runs with that library;
# - then another directory, whose library has another soname: the program is
#   linked and runs with the library of the new directory.
# cmake -DCC=<C compiler> -DGENERATOR=<generator> -DPEXAR_CMAKE_DIR=<cmake/>
#       -DPROJECT_DIR=<libdir/> -DSCRATCH=<dir> -P check_libdir.cmake
file(REMOVE_RECURSE ${SCRATCH})
set(name pexarsample)
set(build ${SCRATCH}/build)

# lib${name}.so built number <number> with soname <soname> into <dir>: as the file
# <soname> with the link name beside it, or (LINK_ONLY) as the link name alone.
function(sample_library dir number soname)
  file(MAKE_DIRECTORY ${dir})
  set(file ${dir}/${soname})
  if(ARGN STREQUAL "LINK_ONLY")
    set(file ${dir}/lib${name}.so)
  endif()
  execute_process(COMMAND ${CC} -shared -fPIC -DSAMPLE_BUILD=${number} -Wl,-soname,${soname}
    -o ${file} ${PROJECT_DIR}/library.c COMMAND_ERROR_IS_FATAL ANY)
  if(NOT ARGN STREQUAL "LINK_ONLY")
    file(CREATE_LINK ${soname} ${dir}/lib${name}.so SYMBOLIC)
  endif()
endfunction()

# Configures the build tree with PEXAR_PLATFORM_LIBDIR <dir>; sets `configured` to
# whether that succeeded and `said` to what the configuration said.
function(configure dir)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${build} -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${CC} -DPEXAR_CMAKE_DIR=${PEXAR_CMAKE_DIR} -DPEXAR_SAMPLE_LIBRARY=${name}
      -DPEXAR_PLATFORM_STANDINS=OFF -DPEXAR_PLATFORM_LIBDIR=${dir}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out} ${err}")
  set(said "${said}" PARENT_SCOPE)
  if(rc EQUAL 0)
    set(configured TRUE PARENT_SCOPE)
  else()
    set(configured FALSE PARENT_SCOPE)
  endif()
endfunction()

function(expect_refusal dir text)
  configure(${dir})
  if(configured)
    message(FATAL_ERROR "configured with PEXAR_PLATFORM_LIBDIR ${dir}")
  endif()
  string(FIND "${said}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the configuration with ${dir} does not say \"${text}\":\n${said}")
  endif()
endfunction()

# Configures with <dir>, builds, installs into a staging root and runs the
# installed program, which must say "build <number>".
function(expect_runs dir number)
  configure(${dir})
  if(NOT configured)
    message(FATAL_ERROR "configuration with PEXAR_PLATFORM_LIBDIR ${dir} failed:\n${said}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} COMMAND_ERROR_IS_FATAL ANY)
  set(stage ${SCRATCH}/stage-${number})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install ${build}
    --prefix /usr COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB program ${stage}/usr/*/sample_program)
  execute_process(COMMAND ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "build ${number}\n")
    message(FATAL_ERROR "the program installed with PEXAR_PLATFORM_LIBDIR ${dir} does not run with "
      "build ${number} of lib${name}.so: status ${rc}\n${out}${err}")
  endif()
endfunction()

set(none ${SCRATCH}/none)
file(MAKE_DIRECTORY ${none})
sample_library(${SCRATCH}/link-only 1 lib${name}.so.1 LINK_ONLY)
sample_library(${SCRATCH}/first 1 lib${name}.so.1)
sample_library(${SCRATCH}/second 2 lib${name}.so.2)

expect_refusal(${none}
  "platform library lib${name}.so not found in PEXAR_PLATFORM_LIBDIR (${none}); set PEXAR_PLATFORM_LIBDIR to")
expect_refusal(${SCRATCH}/link-only
  "has the run-time name lib${name}.so.1 (its soname), which is not in PEXAR_PLATFORM_LIBDIR (${SCRATCH}/link-only)")
expect_runs(${SCRATCH}/first 1)
expect_runs(${SCRATCH}/second 2)
file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "the platform libraries follow PEXAR_PLATFORM_LIBDIR")
