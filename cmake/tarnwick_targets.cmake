# Helpers that give every target of ours the same warnings and layout.

# g++ 12 reports false -Wrestrict and -Wstringop-* positives inside libstdc++ at -O3;
# they stay visible as warnings but do not fail optimised builds.
# TARNWICK_WERROR=OFF keeps warnings as warnings (for builds with another compiler, such as the
# clang build of the fuzz programs).
option(TARNWICK_WERROR "Treat warnings as errors" ON)
set(TARNWICK_WARNINGS -Wall -Wextra)
if(TARNWICK_WERROR)
  list(APPEND TARNWICK_WARNINGS -Werror -Wno-error=deprecated-declarations)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND TARNWICK_WARNINGS
      -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=stringop-overread)
  endif()
endif()

# Test programs get line tables only (-g1) in the default build type, where the programs themselves
# get full debug information: a failing test's backtrace and stepping by line need no more, and
# full debug information took about a third of a test source's compile time.
set(TARNWICK_TEST_OPTIONS ${TARNWICK_WARNINGS} $<$<CONFIG:RelWithDebInfo>:-g1>)

# tarnwick_library(NAME DIR [DEPS ...] [SOURCES_REGEX regex] [EXCLUDE regex])
# A static library from DIR/src/**/*.cpp with public headers in DIR/include; sources whose path
# matches EXCLUDE (or does not match SOURCES_REGEX) belong to another target.
function(tarnwick_library name dir)
  cmake_parse_arguments(ARG "" "EXCLUDE;SOURCES_REGEX" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  if(ARG_SOURCES_REGEX)
    list(FILTER srcs INCLUDE REGEX "${ARG_SOURCES_REGEX}")
  endif()
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
  target_compile_options(${name} PRIVATE ${TARNWICK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tarnwick_tests(NAME DIR [DEPS ...])
# One GoogleTest program from DIR/**/*.cpp, registered with CTest.
function(tarnwick_tests name dir)
  if(NOT TARNWICK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${TARNWICK_TEST_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# tarnwick_static_runtime(TARGET)
# Links libstdc++ and ICU into a program that loads ledgers and links no other library built on the
# shared libstdc++ (see TARNWICK_STATIC_RUNTIME): the ICU it gets through ledger_core is then the
# static one.
function(tarnwick_static_runtime target)
  if(TARNWICK_STATIC_RUNTIME)
    set_target_properties(${target} PROPERTIES TARNWICK_STATIC_RUNTIME ON)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
