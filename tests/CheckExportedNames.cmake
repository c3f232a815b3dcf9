# The library's exported functions and variables, exactly those of tests/exported_names.txt.
#   cmake -DLIBRARY=... -DEXPECTED=... -DNM=... -P CheckExportedNames.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} RESULT_VARIABLE status OUTPUT_VARIABLE listing
                ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${err}")
endif()
# Lines "address type name"; code (T), data (D, B) and read-only data (R) are the library's own.
string(REGEX MATCHALL "[0-9a-f]+ [TDBR] [^\n]+" entries "${listing}")
set(actual "")
foreach(entry ${entries})
  string(REGEX REPLACE "^[0-9a-f]+ [TDBR] " "" name "${entry}")
  # Names beginning with two underscores belong to the implementation (a sanitizer's marks).
  if(NOT name MATCHES "^__")
    list(APPEND actual "${name}")
  endif()
endforeach()
list(SORT actual)
file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
list(SORT expected)
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
if(extra OR missing)
  message(FATAL_ERROR "exported names differ.\nexported but not listed: ${extra}\nlisted but not exported: ${missing}")
endif()
list(LENGTH actual count)
message(STATUS "${count} exported names, as listed")
