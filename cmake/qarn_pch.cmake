# qarn_pch_headers(<var> <file>): the headers a shared precompiled header is
# made of, read from the `#include <...>` lines of <file> (Qt's, GoogleTest's
# and the standard library's headers only), as target_precompile_headers
# takes them in angle brackets. CMake writes such entries into its
# generated header as they are, where a file name would be written as an
# absolute path: so the generated header, the precompiled header made from
# it and every compile that loads it are the same in every clone, and the
# compiler cache serves one clone's objects to the next.
function(qarn_pch_headers var file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} lines REGEX "^#include <[^>]+>")
  list(TRANSFORM lines REPLACE "^#include (<[^>]+>).*$" "\\1")
  set(${var} ${lines} PARENT_SCOPE)
endfunction()
