# Installs libpexar_scene (header, library, pkg-config file) from a build tree into
# WORK_DIR/prefix, then configures and builds the example against it with
# pkg-config alone, and checks what it links.
#   cmake -DBUILD_DIR=... -DEXAMPLE_DIR=... -DWORK_DIR=... -P build_installed.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component libpexar_scene)
file(GLOB_RECURSE pc_files ${prefix}/*/pexar-scene.pc)
if(NOT pc_files)
  message(FATAL_ERROR "no pexar-scene.pc installed below ${prefix}")
endif()
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)

set(ENV{PKG_CONFIG_PATH} ${pc_dir})
# The file names the prefix installed to as a plain path.
run(pkg-config --cflags pexar-scene)
string(STRIP "${run_output}" cflags)
if(NOT cflags STREQUAL "-I${prefix}/include")
  message(FATAL_ERROR "pkg-config --cflags pexar-scene gives '${cflags}', not -I${prefix}/include")
endif()
run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/build -G Ninja)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(readelf -d ${WORK_DIR}/build/pexar-scene-example)
if(NOT run_output MATCHES "libpexar_scene\\.so\\.1")
  message(FATAL_ERROR "the example does not link libpexar_scene.so.1:\n${run_output}")
endif()
message(STATUS "example built against ${prefix}")
