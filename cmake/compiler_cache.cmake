# Compiles go through ccache when it is installed, so a build reuses what any earlier build on this
# machine compiled: another build folder, a fresh clone in another folder, CI's clone of a commit a
# session has already built. TARNWICK_CCACHE=OFF (or CCACHE_DISABLE=1 in the environment) compiles
# everything anew. The cache is ccache's own, in the user's cache folder (~/.cache/ccache).
#
# What makes a clone elsewhere hit: paths under the source tree are hashed relative to it
# (CCACHE_BASEDIR), the working folder is not hashed (CCACHE_NOHASHDIR), and debug information names
# the source tree as "." instead of its absolute path, so an object from another folder is the same
# object.
option(TARNWICK_CCACHE "Compile through ccache when it is installed" ON)
if(TARNWICK_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(TARNWICK_CCACHE_PROGRAM ccache)
  find_program(TARNWICK_ENV_PROGRAM env)
  if(TARNWICK_CCACHE_PROGRAM AND TARNWICK_ENV_PROGRAM)
    set(launcher ${TARNWICK_ENV_PROGRAM} CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
      ${TARNWICK_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
    add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
    message(STATUS "Compiling through ${TARNWICK_CCACHE_PROGRAM}")
  endif()
endif()
