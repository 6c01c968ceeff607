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
    set(_qarn_ccache_env
        CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
    set(_qarn_ccache ${CMAKE_COMMAND} -E env ${_qarn_ccache_env} ${QARN_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_qarn_ccache})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_qarn_ccache})
    # A source compiled on its own (not in a batch) goes through ccache's
    # depend mode: ccache learns its headers from the dependency file the
    # compiler writes anyway (-MD, which both CMake generators pass) instead
    # of running the preprocessor first over every source it has not seen,
    # 0.3 to 0.8 CPU-seconds a source that a build from an empty cache paid
    # on top of each compile. A batch file names its sources by absolute
    # path, so another clone's batches differ in their text and are found
    # only through their preprocessed form: they keep the default mode
    # (CMakeLists.txt sets this launcher on the targets built without
    # batches).
    set(QARN_CCACHE_DEPEND_LAUNCHER ${CMAKE_COMMAND} -E env ${_qarn_ccache_env} CCACHE_DEPEND=1 ${QARN_CCACHE_PROGRAM})
    # Names of the source folder as the code sees them (__FILE__ in test
    # macros) and as debug information records them are taken relative to
    # it, so a second clone's preprocessed sources match the first's.
    add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
    message(STATUS "Compiling through ${QARN_CCACHE_PROGRAM}")
  endif()
endif()
