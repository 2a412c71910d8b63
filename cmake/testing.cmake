# corvane_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>]
#                  [THREADED] [PRIVATE_HOME] [TIMEOUT <seconds>] [LABELS <labels...>]
#                  [DEPENDS <targets the test runs, e.g. a program>])
#
# THREADED tests are also built and run under ThreadSanitizer; the TSan
# configuration builds nothing else. PRIVATE_HOME tests run with a private
# tmpfs over the home directory, so they never touch the real one.
if(CORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  enable_testing()
endif()

set(CORVANE_PRIVATE_HOME_WRAPPER "${CMAKE_CURRENT_LIST_DIR}/../tests/support/private-home")

function(corvane_add_test)
  cmake_parse_arguments(T "THREADED;PRIVATE_HOME" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  if(CORVANE_SANITIZE STREQUAL "thread" AND NOT T_THREADED)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # A suite's files keep their own file-local names and seams: never one unit.
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${T_NAME} PRIVATE corvane_test_includes corvane_test_temp_dir ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  corvane_register_test_target(${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(labels ${T_LABELS})
  if(T_THREADED)
    list(APPEND labels threaded)
  endif()
  set(wrapper "")
  if(T_PRIVATE_HOME)
    set(wrapper "${CORVANE_PRIVATE_HOME_WRAPPER}")
    list(APPEND labels private_home)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${wrapper} $<TARGET_FILE:${T_NAME}>)
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}"
    ENVIRONMENT "CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANE_BINARY_DIR=${PROJECT_BINARY_DIR};OPENBLAS_NUM_THREADS=1;TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp;ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# Every test target, so a configuration can build the tests alone.
set_property(GLOBAL PROPERTY CORVANE_TEST_TARGETS "")
function(corvane_register_test_target target)
  set_property(GLOBAL APPEND PROPERTY CORVANE_TEST_TARGETS ${target})
endfunction()
