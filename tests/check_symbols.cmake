# Compares every symbol a library exports with the committed list, so that
# an export added or lost by accident, or anything of the standard library
# or SOCI leaking out, fails a test.
#   cmake -DNM=nm -DLIBRARY=libtarnwickdb.so -DEXPECTED=exports/tarnwickdb.txt [-DUPDATE=ON] -P check_symbols.cmake
execute_process(COMMAND "${NM}" -D --defined-only -C "${LIBRARY}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(actual "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    list(APPEND actual "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES actual)
list(SORT actual)

if(UPDATE)
  list(JOIN actual "\n" text)
  file(WRITE "${EXPECTED}" "${text}\n")
  return()
endif()

file(STRINGS "${EXPECTED}" expected)
set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(added ${actual})
list(REMOVE_ITEM added ${expected})
if(missing OR added)
  list(JOIN missing "\n  " missing_text)
  list(JOIN added "\n  " added_text)
  message(FATAL_ERROR "Exported symbols of ${LIBRARY} differ from ${EXPECTED}\n"
    "missing:\n  ${missing_text}\nadded:\n  ${added_text}\n"
    "If the change is intended, rebuild the target update_exported_symbols.")
endif()
message(STATUS "exported symbols of ${LIBRARY} match ${EXPECTED}")
