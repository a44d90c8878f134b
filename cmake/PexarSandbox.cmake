# Tests that need the product's fixed paths (/etc/pexar-scene, /etc/zorv/policy,
# /sys/kernel/security/zorv, the stand-ins' /run/zorv-standin) run in the sandbox of
# scripts/sandbox/run. Include this file, then:
#
# pexar_add_sandbox_test(<name> SOURCES <files...> [LIBS <targets...>]
#                        [SANDBOX_ARGS <runner options...>] [LABELS <labels...>])
#
# builds a GoogleTest binary and registers each of its test cases with CTest; every
# case runs in a fresh sandbox (its own /etc overlay, securityfs tree and /run), so
# cases never see each other's files. SANDBOX_ARGS go to the runner before the
# binary (for example --copy <src>:<dest>, --status <text>). The binary links the
# sandbox test kit (<pexar/sandbox/testkit.hpp>): a guard that fails every case run
# outside a sandbox, and helpers to run programs, read the stand-in journal, script
# stand-in results and catch syslog lines. Not root: CTest reports the cases skipped.
include_guard(GLOBAL)

set(PEXAR_SANDBOX_RUNNER ${PROJECT_SOURCE_DIR}/scripts/sandbox/run CACHE INTERNAL "sandbox runner")

if(NOT TARGET pexar-sandbox-syslog)
  # Syslog listener for demos and manual runs inside the sandbox.
  add_executable(pexar-sandbox-syslog ${PROJECT_SOURCE_DIR}/scripts/sandbox/testkit/src/syslog_listener.cpp)
  set_target_properties(pexar-sandbox-syslog PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  target_include_directories(pexar-sandbox-syslog PRIVATE ${PROJECT_SOURCE_DIR}/scripts/sandbox/testkit/include)
endif()

if(BUILD_TESTING AND NOT TARGET pexar_sandbox_testkit)
  add_library(pexar_sandbox_testkit STATIC
    ${PROJECT_SOURCE_DIR}/scripts/sandbox/testkit/src/testkit.cpp)
  target_include_directories(pexar_sandbox_testkit PUBLIC
    ${PROJECT_SOURCE_DIR}/scripts/sandbox/testkit/include)
  target_link_libraries(pexar_sandbox_testkit PUBLIC GTest::gtest Threads::Threads)
  # The guard registers itself with a static initialiser; an object library keeps
  # the linker from dropping it.
  add_library(pexar_sandbox_guard OBJECT
    ${PROJECT_SOURCE_DIR}/scripts/sandbox/testkit/src/guard.cpp)
  target_link_libraries(pexar_sandbox_guard PRIVATE pexar_sandbox_testkit)

  # The runner itself: an out-of-tree build stays visible, whole, also to programs
  # run as other users, whatever the modes of the directories above it and of its
  # own top.
  add_test(NAME sandbox_keeps_out_of_tree_build
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/sandbox/tests/out_of_tree_build.sh)
  set_tests_properties(sandbox_keeps_out_of_tree_build PROPERTIES SKIP_RETURN_CODE 77 LABELS sandbox)
endif()

function(pexar_add_sandbox_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;SANDBOX_ARGS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} $<TARGET_OBJECTS:pexar_sandbox_guard>)
  target_link_libraries(${name} PRIVATE ${T_LIBS} pexar_sandbox_testkit
    GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    PEXAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PEXAR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR "${PEXAR_SANDBOX_RUNNER};${T_SANDBOX_ARGS};--")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "sandbox;${T_LABELS}" SKIP_RETURN_CODE 77)
endfunction()

if(BUILD_TESTING AND NOT TARGET sandbox_syslog_listener_test)
  include(GoogleTest)
  pexar_add_sandbox_test(sandbox_syslog_listener_test
    SOURCES ${PROJECT_SOURCE_DIR}/scripts/sandbox/tests/syslog_listener_test.cpp)
  add_dependencies(sandbox_syslog_listener_test pexar-sandbox-syslog)
endif()
