# Compiles through ccache when it is installed, so a machine's earlier builds
# of the same sources (another build folder, another clone) serve the next
# one. The cache lives outside the source tree (ccache's own default,
# ~/.cache/ccache, or $CCACHE_DIR). Paths are hashed relative to the source
# folder, so two clones of the same commit share their objects; the
# precompiled headers need the sloppiness below to be cacheable at all.
#
# QARN_CCACHE=OFF builds without it; without ccache the build is the same.
option(QARN_CCACHE "Compile through ccache when it is installed" ON)
if(QARN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(QARN_CCACHE_PROGRAM ccache)
  if(QARN_CCACHE_PROGRAM)
    set(_qarn_ccache ${CMAKE_COMMAND} -E env
        CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${QARN_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_qarn_ccache})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_qarn_ccache})
    # Names of the source folder as the code sees them (__FILE__ in test
    # macros) and as debug information records them are taken relative to
    # it, so a second clone's preprocessed sources match the first's.
    add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
    message(STATUS "Compiling through ${QARN_CCACHE_PROGRAM}")
  endif()
endif()
