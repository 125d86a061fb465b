# Test: a plug-in library defines exactly the dynamic symbols of its interface: by default the
# registration function and the entry point. Run with -DLIBRARY=<path to the library> -DNM=<nm>
# and, for another interface, -DEXPECTED=<its names, sorted, separated by commas>.
if(NOT DEFINED EXPECTED)
  set(EXPECTED "EffectMain,PluginDataEntryFunction2")
endif()
string(REPLACE "," ";" expected "${EXPECTED}")
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  # "<address> <type> <name>", the name possibly with a version suffix.
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^@ ]+)")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT names)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported symbols are [${names}], expected only [${expected}]")
endif()
