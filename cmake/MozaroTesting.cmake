# Test registration shared by every folder: one executable per subsystem, labelled so that the
# sanitizer jobs can pick the ones they fit.
if(CMAKE_CROSSCOMPILING)
  # No GoogleTest library is built for the target system: build it from Debian's sources with
  # the same toolchain.
  set(MZ_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for a cross build")
  if(NOT EXISTS ${MZ_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${MZ_GOOGLETEST_SOURCE} (Debian package googletest)")
  endif()
  set(BUILD_GMOCK OFF)
  set(INSTALL_GTEST OFF)
  add_subdirectory(${MZ_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # The names find_package gives; GoogleTest 1.11 and later define them itself.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# A cross build lists the tests by running the program in the emulator (Wine); without one,
# the list is read when the tests run, so that the build itself still succeeds.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(mz_discovery_mode PRE_TEST)
else()
  set(mz_discovery_mode POST_BUILD)
endif()

function(mz_add_test name)
  # ENVIRONMENT: one NAME=VALUE the tests run with.
  cmake_parse_arguments(ARG "" "LABEL;ENVIRONMENT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(mode ${mz_discovery_mode})
  set(environment)
  if(ARG_ENVIRONMENT)
    set(environment ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  # The OpenCL tests start once the seed of their kernel caches is built (tests/CMakeLists.txt).
  set(fixtures)
  if(ARG_LABEL STREQUAL "opencl")
    set(fixtures FIXTURES_REQUIRED opencl_kernel_cache)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${mode}
    PROPERTIES LABELS ${ARG_LABEL} ${environment} ${fixtures})
endfunction()
