# zr_verify_overflow_frequency: the per-input verdict, the settings and the
# reports as units, then whole runs of the program against the simulated
# instrument behind the stand-in FTDI run-time library.
if(TARGET zr_verify_overflow_frequency_core)
  find_program(QARN_PYTHON3 python3)

  qarn_add_gtest(test_verification_overflow
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verification/overflow/test_overflow_frequency.cpp
    LIBS zr_verify_overflow_frequency_core)
  if(QARN_PYTHON3)
    target_compile_definitions(test_verification_overflow PRIVATE QARN_PYTHON3="${QARN_PYTHON3}")
  endif()

  qarn_add_help_test(zr_verify_overflow_frequency_help zr_verify_overflow_frequency
    "Verify packed-delta timestamp reconstruction" capture_s=0 -?)

  # A build of the program whose source-tree root lies in the build tree: its
  # default output root is <run tree>/project/logs/verification/...
  set(QARN_OVERFLOW_RUN_TREE ${CMAKE_CURRENT_BINARY_DIR}/overflow_frequency_run)
  add_executable(zr_verify_overflow_frequency_in_build_tree
    ${PROJECT_SOURCE_DIR}/verification/overflow_frequency/main.cpp)
  target_link_libraries(zr_verify_overflow_frequency_in_build_tree PRIVATE zr_verify_overflow_frequency_core)
  target_compile_definitions(zr_verify_overflow_frequency_in_build_tree PRIVATE
    QARN_VERIFICATION_SOURCE_ROOT="${QARN_OVERFLOW_RUN_TREE}/project/source/tree")

  if(QARN_PYTHON3 AND TARGET ftd2xx_standin)
    add_dependencies(zr_verify_overflow_frequency_in_build_tree ftd2xx_standin)
    # One passing run on the default settings, then one run per fault row
    # of the table in overflow_case.py, each in a folder of its own.
    foreach(case pass dropped_overflow_records stalled_stream link_pulled later_frequency_error)
      if(case STREQUAL "pass")
        set(test_name zr_verify_overflow_frequency_sim)
      else()
        set(test_name zr_verify_overflow_frequency_fault_${case})
      endif()
      add_test(NAME ${test_name}
        COMMAND ${QARN_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/verification/overflow/overflow_case.py
          --case ${case}
          --program $<TARGET_FILE:zr_verify_overflow_frequency_in_build_tree>
          --standin-dir $<TARGET_FILE_DIR:ftd2xx_standin>
          --work ${QARN_OVERFLOW_RUN_TREE}/${case}
          --project-root ${QARN_OVERFLOW_RUN_TREE}/project)
      set_tests_properties(${test_name} PROPERTIES TIMEOUT 300)
    endforeach()
  endif()
endif()
