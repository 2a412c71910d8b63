option(CORVANE_WERROR "Treat compiler warnings as errors" OFF)
option(CORVANE_BUILD_TESTS "Build the GoogleTest suites" ON)
option(CORVANE_BUILD_BENCH "Build the Google Benchmark programs" OFF)
option(CORVANE_SYSTEM_MLX "Build the engine against an installed MLX instead of lib/mlx" OFF)
option(CORVANE_BUILD_FUZZERS "Build the libFuzzer harnesses of fuzz/ (clang, with CORVANE_SANITIZE=address,undefined)" OFF)
# A build against an installed MLX has no snapshot generator (it is lib/mlx
# client code): its tests run this corvane-snapshot program of a lib/mlx build.
set(CORVANE_TEST_SNAPSHOT_WRITER "" CACHE FILEPATH "corvane-snapshot of a lib/mlx build, for CORVANE_SYSTEM_MLX tests")
set(CORVANE_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address,undefined' or 'thread'")

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

# Results must match the figures computed without fused multiply-adds;
# every fma the code wants is written out as std::fma.
add_compile_options(-ffp-contract=off)
add_compile_options(-Wall -Wextra)
# GCC 12 at -O2 and above takes the copies inlined from std::string's operator+
# ("p" + std::to_string(i)) for overlapping ones (GCC bug 105651).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
# A unity build compiles each source as an included file, where GCC takes a
# class holding a type of the source's anonymous namespace for a header's fault.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()
if(CORVANE_WERROR)
  add_compile_options(-Werror)
endif()

if(CORVANE_SANITIZE STREQUAL "address,undefined")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(CORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVANE_SANITIZE must be empty, 'address,undefined' or 'thread'")
endif()

# Coverage instrumentation for every library the harnesses reach.
if(CORVANE_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CORVANE_BUILD_FUZZERS needs clang (the fuzz preset uses clang-14)")
  endif()
  set(coverage_ignorelist ${CMAKE_CURRENT_LIST_DIR}/../fuzz/coverage-ignorelist.txt)
  # The list's digest goes into the flags, so a changed list recompiles
  # everything: neither the build tool nor ccache reads the file itself.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${coverage_ignorelist})
  file(MD5 ${coverage_ignorelist} coverage_ignorelist_digest)
  add_compile_options(-fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=${coverage_ignorelist}
    -DCORVANE_COVERAGE_IGNORELIST_MD5=${coverage_ignorelist_digest})
endif()
