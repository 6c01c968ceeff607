# Installs the project into a fresh prefix and builds and runs programs
# against that prefix alone, outside the build tree:
#   - the prefix holds the library with its soname links, the headers, the
#     CMake package and the pkg-config file, the desktop program alone in
#     bin/ (it runs from there), and none of the build tree's test equipment
#     (simulated instrument, stand-in libftd2xx.so, tests, test and demo
#     programs, static archives);
#   - c_consumer (C11, public header only) through find_package and again
#     compiled by hand with pkg-config's flags;
#   - cpp_consumer (client layer) through find_package.
# The programs reach a simulated instrument through the stand-in FTDI
# run-time library, copied beside each of them, which runs it in-process.
#
# Variables: BUILD_DIR, SOURCE_DIR, WORK_DIR, STANDIN, GENERATOR,
# C_COMPILER, CXX_COMPILER, PKG_CONFIG, SANITIZE (may be empty); BUILD_TYPE
# with C_TYPE_FLAGS and CXX_TYPE_FLAGS, the build type of the tree under test
# and its flags for that type, which the consumer programs build with
# (default RelWithDebInfo with CMake's own flags).
cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR SOURCE_DIR WORK_DIR STANDIN GENERATOR C_COMPILER CXX_COMPILER PKG_CONFIG)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

# Runs a command; on failure stops with its output. OUTPUT names a variable
# for the command's output; ECHO shows the output.
function(run_step what)
  cmake_parse_arguments(R "ECHO" "OUTPUT" "COMMAND" ${ARGN})
  execute_process(COMMAND ${R_COMMAND}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 600)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  if(R_OUTPUT)
    string(STRIP "${out}" out)
    set(${R_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
  if(R_ECHO)
    string(STRIP "${out}" out)
    message(STATUS "${what}: ok\n${out}")
  else()
    message(STATUS "${what}: ok")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# ---------------------------------------------------------------- install
run_step("install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(STRINGS ${SOURCE_DIR}/CMakeLists.txt project_line REGEX "^project\\(qarn_timing VERSION")
string(REGEX MATCH "VERSION ([0-9]+\\.[0-9]+\\.[0-9]+)" _ "${project_line}")
set(version ${CMAKE_MATCH_1})
if(NOT version)
  message(FATAL_ERROR "no project version in ${SOURCE_DIR}/CMakeLists.txt")
endif()
string(REGEX MATCH "^[0-9]+" soversion ${version})

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
# The library folder is whatever GNUInstallDirs chose: the one with the
# package folder in it.
file(GLOB config_files LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*/cmake/qarn_timing/qarn_timingConfig.cmake
  ${prefix}/*/*/cmake/qarn_timing/qarn_timingConfig.cmake)
list(LENGTH config_files config_count)
if(NOT config_count EQUAL 1)
  message(FATAL_ERROR "expected one qarn_timingConfig.cmake in the prefix, found: ${config_files}\nInstalled: ${installed}")
endif()
string(REGEX REPLACE "/cmake/qarn_timing/qarn_timingConfig.cmake$" "" libdir ${config_files})

set(problems)
foreach(file
    ${libdir}/libqarn_timing.so.${version}
    ${libdir}/libqarn_timing.so.${soversion}
    ${libdir}/libqarn_timing.so
    ${libdir}/cmake/qarn_timing/qarn_timingConfigVersion.cmake
    ${libdir}/cmake/qarn_timing/qarn_timingTargets.cmake
    ${libdir}/pkgconfig/qarn_timing.pc
    include/qarn/qarn_timing.h)
  if(NOT EXISTS ${prefix}/${file})
    string(APPEND problems "  missing: ${file}\n")
  endif()
endforeach()
# The soname link and the development link point down to the versioned file.
foreach(pair "libqarn_timing.so;libqarn_timing.so.${soversion}" "libqarn_timing.so.${soversion};libqarn_timing.so.${version}")
  list(GET pair 0 link)
  list(GET pair 1 target)
  if(NOT IS_SYMLINK ${prefix}/${libdir}/${link})
    string(APPEND problems "  not a link: ${libdir}/${link}\n")
  else()
    file(READ_SYMLINK ${prefix}/${libdir}/${link} points_to)
    if(NOT points_to STREQUAL target)
      string(APPEND problems "  ${libdir}/${link} points to ${points_to}, not ${target}\n")
    endif()
  endif()
endforeach()
# Every client-layer header is installed.
file(GLOB client_headers RELATIVE ${SOURCE_DIR}/include ${SOURCE_DIR}/include/qarn/timing/*.hpp)
foreach(header IN LISTS client_headers)
  if(NOT EXISTS ${prefix}/include/${header})
    string(APPEND problems "  missing: include/${header}\n")
  endif()
endforeach()
# Test equipment stays in the build tree.
foreach(file IN LISTS installed)
  get_filename_component(name ${file} NAME)
  if(name MATCHES "ftd2xx|qarn_sim|instrument_sim|^test_|gtest|benchmark|\\.a$|_internal|_objects")
    string(APPEND problems "  must not be installed: ${file}\n")
  endif()
endforeach()
# bin/ holds the desktop program and nothing else (no test or demo program).
file(GLOB bin_files LIST_DIRECTORIES true RELATIVE ${prefix}/bin ${prefix}/bin/*)
if(NOT bin_files STREQUAL "qarn_timing_gui")
  string(APPEND problems "  bin/ holds '${bin_files}', expected only qarn_timing_gui\n")
endif()
if(problems)
  message(FATAL_ERROR "the installed prefix is wrong:\n${problems}Installed:\n${installed}")
endif()
message(STATUS "installed files: ok")

# The installed program finds the installed library and Qt on its own.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen
                        ASAN_OPTIONS=detect_leaks=0 ${prefix}/bin/qarn_timing_gui --help
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0 OR NOT out MATCHES "QARN Timing GUI")
  message(FATAL_ERROR "the installed qarn_timing_gui --help failed (${rc}):\n${out}\n${err}")
endif()
message(STATUS "installed program: ok")

# ------------------------------------------------------- consumer programs
set(san_flags "")
if(SANITIZE)
  set(san_flags "-fsanitize=${SANITIZE} -fno-omit-frame-pointer")
endif()

if(NOT BUILD_TYPE)
  set(BUILD_TYPE RelWithDebInfo)
endif()
string(TOUPPER "${BUILD_TYPE}" build_type_upper)
set(type_flags)
if(DEFINED C_TYPE_FLAGS AND DEFINED CXX_TYPE_FLAGS)
  set(type_flags "-DCMAKE_C_FLAGS_${build_type_upper}=${C_TYPE_FLAGS}" "-DCMAKE_CXX_FLAGS_${build_type_upper}=${CXX_TYPE_FLAGS}")
endif()

# Configures and builds a consumer project from the source tree with the
# prefix as its only way to the library.
function(build_consumer name)
  set(bin ${WORK_DIR}/${name}-cmake)
  run_step("configure ${name}" COMMAND ${CMAKE_COMMAND}
    -S ${SOURCE_DIR}/tests/install/${name} -B ${bin} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    ${type_flags}
    -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_C_FLAGS=${san_flags}"
    "-DCMAKE_CXX_FLAGS=${san_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${san_flags}")
  # The package must come from the fresh prefix, not from anywhere else.
  file(STRINGS ${bin}/CMakeCache.txt found_dir REGEX "^qarn_timing_DIR:")
  string(REGEX REPLACE "^[^=]*=" "" found_dir "${found_dir}")
  file(REAL_PATH "${found_dir}" found_real)
  file(REAL_PATH "${prefix}/${libdir}/cmake/qarn_timing" expected_real)
  if(NOT found_real STREQUAL expected_real)
    message(FATAL_ERROR "${name} found qarn_timing in '${found_dir}', not in ${prefix}")
  endif()
  run_step("build ${name}" COMMAND ${CMAKE_COMMAND} --build ${bin})
endfunction()

build_consumer(c_consumer)
build_consumer(cpp_consumer)

# The C program again, compiled with nothing but pkg-config's flags.
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${libdir}/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
run_step("pkg-config --modversion" COMMAND ${PKG_CONFIG} --modversion qarn_timing OUTPUT pc_version)
if(NOT pc_version STREQUAL version)
  message(FATAL_ERROR "pkg-config reports version '${pc_version}', the project is ${version}")
endif()
run_step("pkg-config --cflags" COMMAND ${PKG_CONFIG} --cflags qarn_timing OUTPUT pc_cflags)
run_step("pkg-config --libs" COMMAND ${PKG_CONFIG} --libs qarn_timing OUTPUT pc_libs)
run_step("pkg-config libdir" COMMAND ${PKG_CONFIG} --variable=libdir qarn_timing OUTPUT pc_libdir)
separate_arguments(pc_cflags UNIX_COMMAND "${pc_cflags}")
separate_arguments(pc_libs UNIX_COMMAND "${pc_libs}")
separate_arguments(san_list UNIX_COMMAND "${san_flags}")
set(pc_bin ${WORK_DIR}/c_consumer-pkgconfig)
file(MAKE_DIRECTORY ${pc_bin})
run_step("compile c_consumer with pkg-config" COMMAND ${C_COMPILER}
  -std=c11 -pedantic -Wall -Wextra -Wstrict-prototypes -Werror ${san_list} ${pc_cflags}
  "-DQARN_EXPECTED_VERSION=\"${pc_version}\""
  ${SOURCE_DIR}/tests/install/c_consumer/main.c
  -o ${pc_bin}/c_consumer ${pc_libs} -Wl,-rpath,${pc_libdir})

# ------------------------------------------------------------------ runs
# The stand-in run-time library beside each program, where the library
# looks first after its own folder; the instrument runs in-process.
foreach(dir ${WORK_DIR}/c_consumer-cmake ${WORK_DIR}/cpp_consumer-cmake ${pc_bin})
  file(COPY_FILE ${STANDIN} ${dir}/libftd2xx.so)
endforeach()
set(home ${WORK_DIR}/home)
file(MAKE_DIRECTORY ${home} ${WORK_DIR}/tmp ${WORK_DIR}/recordings)
file(WRITE ${WORK_DIR}/sim.conf
  "ftdi.runtime_dir = ${WORK_DIR}/run\n"
  "ftdi.modules = 1\n")
set(run_env
  QARN_SIM_CONFIG=${WORK_DIR}/sim.conf
  HOME=${home}
  TMPDIR=${WORK_DIR}/tmp
  --unset=LD_LIBRARY_PATH)

run_step("run c_consumer (CMake package)" ECHO COMMAND ${CMAKE_COMMAND} -E env ${run_env}
  ${WORK_DIR}/c_consumer-cmake/c_consumer)
run_step("run c_consumer (pkg-config)" ECHO COMMAND ${CMAKE_COMMAND} -E env ${run_env}
  ${pc_bin}/c_consumer)
run_step("run cpp_consumer" ECHO COMMAND ${CMAKE_COMMAND} -E env ${run_env}
  ${WORK_DIR}/cpp_consumer-cmake/cpp_consumer ${WORK_DIR}/recordings)

file(REMOVE_RECURSE ${WORK_DIR})
