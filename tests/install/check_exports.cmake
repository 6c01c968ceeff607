# Checks the dynamic symbol table of libqarn_timing: it exports exactly the
# functions the public C header declares (zr_*, qarn_analysis_*) and the two
# C++ functions of qarn/timing/ftdi_setup.hpp, and nothing else: no data, no
# standard-library template code, no internal classes.
#
#   cmake -DNM=nm -DLIBRARY=libqarn_timing.so.0 -DHEADER=qarn_timing.h -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var NM LIBRARY HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

# The C functions the header declares: every declaration starts a line with
# ZR_API and names its function right before the first parenthesis.
file(READ ${HEADER} header)
string(REGEX MATCHALL "\nZR_API[^;(]*\\(" declarations "${header}")
set(declared)
foreach(declaration IN LISTS declarations)
  if(NOT declaration MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\($")
    message(FATAL_ERROR "cannot read the declaration '${declaration}'")
  endif()
  list(APPEND declared ${CMAKE_MATCH_1})
endforeach()
list(LENGTH declared declared_count)
if(declared_count EQUAL 0)
  message(FATAL_ERROR "no ZR_API declaration found in ${HEADER}")
endif()

# qarn::timing::cycle_ftdi_usb_device_summary and
# qarn::timing::ensure_ftdi_fifo_eeprom_summary, any parameter list.
set(cxx_prefixes
  _ZN4qarn6timing29cycle_ftdi_usb_device_summaryE
  _ZN4qarn6timing31ensure_ftdi_fifo_eeprom_summaryE)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")

set(exported_c)
set(exported_cxx)
set(unexpected)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ @]+)")
    message(FATAL_ERROR "cannot read the nm line '${line}'")
  endif()
  set(type ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  # Absolute symbols are version nodes of a version script, not code.
  if(type STREQUAL "A")
    continue()
  endif()
  set(cxx_match FALSE)
  foreach(prefix IN LISTS cxx_prefixes)
    string(FIND "${name}" "${prefix}" at)
    if(at EQUAL 0)
      set(cxx_match TRUE)
    endif()
  endforeach()
  if(type STREQUAL "T" AND name MATCHES "^(zr|qarn_analysis)_[A-Za-z0-9_]+$")
    list(APPEND exported_c ${name})
  elseif(type STREQUAL "T" AND cxx_match)
    list(APPEND exported_cxx ${name})
  else()
    list(APPEND unexpected "${type} ${name}")
  endif()
endforeach()

set(problems)
foreach(symbol IN LISTS unexpected)
  string(APPEND problems "  exported but not public: ${symbol}\n")
endforeach()
foreach(name IN LISTS exported_c)
  if(NOT name IN_LIST declared)
    string(APPEND problems "  exported but not declared in the header: ${name}\n")
  endif()
endforeach()
foreach(name IN LISTS declared)
  if(NOT name IN_LIST exported_c)
    string(APPEND problems "  declared in the header but not exported: ${name}\n")
  endif()
endforeach()
foreach(prefix IN LISTS cxx_prefixes)
  set(found 0)
  foreach(name IN LISTS exported_cxx)
    string(FIND "${name}" "${prefix}" at)
    if(at EQUAL 0)
      math(EXPR found "${found} + 1")
    endif()
  endforeach()
  if(NOT found EQUAL 1)
    string(APPEND problems "  ${found} exported symbols for ${prefix}, expected 1\n")
  endif()
endforeach()

list(LENGTH exported_c c_count)
list(LENGTH exported_cxx cxx_count)
if(problems)
  message(FATAL_ERROR "${LIBRARY}:\n${problems}")
endif()
message(STATUS "${LIBRARY}: ${c_count} C functions and ${cxx_count} C++ functions exported, nothing else")
