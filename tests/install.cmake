# Packaging: the library's exported symbols, and an install into a fresh
# prefix that C and C++ programs outside the build tree build and run
# against (tests/install/).
add_test(NAME library_exports
  COMMAND ${CMAKE_COMMAND}
    -DNM=${CMAKE_NM}
    -DLIBRARY=$<TARGET_FILE:qarn_timing>
    -DHEADER=${PROJECT_SOURCE_DIR}/include/qarn/qarn_timing.h
    -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check_exports.cmake)

# pkg-config is one of the tests' dependencies (found in tests/CMakeLists.txt).
# The consumer programs build with this build's type and its flags for that
# type: under the sanitizers, the C++ consumer took 43 CPU-seconds to compile
# at its own default (-O2 -g) against 16 at the stage's -O1 -g1.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _qarn_build_type)
add_test(NAME install_consumers
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_consumers
    -DSTANDIN=$<TARGET_FILE:ftd2xx_standin>
    -DGENERATOR=${CMAKE_GENERATOR}
    -DC_COMPILER=${CMAKE_C_COMPILER}
    -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DPKG_CONFIG=${QARN_PKG_CONFIG}
    -DSANITIZE=${QARN_SANITIZE}
    -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
    "-DC_TYPE_FLAGS=${CMAKE_C_FLAGS_${_qarn_build_type}}"
    "-DCXX_TYPE_FLAGS=${CMAKE_CXX_FLAGS_${_qarn_build_type}}"
    -P ${CMAKE_CURRENT_SOURCE_DIR}/install/run_install_test.cmake)
set_tests_properties(install_consumers PROPERTIES TIMEOUT 900)

# The README's and sim/README.md's own commands, taken from the documents:
# install into a private prefix, the prefix's environment, the C example
# compiled with pkg-config and run against the simulated instrument.
add_test(NAME install_readme_steps
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/readme_steps.sh
    ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/install_readme_steps
    ${CMAKE_C_COMPILER} "${QARN_SANITIZE}")
set_tests_properties(install_readme_steps PROPERTIES TIMEOUT 600)
