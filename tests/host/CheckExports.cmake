# Test: the plug-in library defines exactly two dynamic symbols, its registration function and
# its entry point. Run with -DLIBRARY=<path to the library> -DNM=<nm>.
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
if(NOT names STREQUAL "EffectMain;PluginDataEntryFunction2")
  message(FATAL_ERROR "exported symbols are [${names}], expected only EffectMain and PluginDataEntryFunction2")
endif()
