# Test: the Windows plug-in exports exactly its registration function and its entry point, and
# imports no DLL of the compiler's runtime, so the host can load it alone.
# Run with -DLIBRARY=<path to the DLL> -DOBJDUMP=<the cross toolchain's objdump>.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}: ${errors}")
endif()

# A 64-bit Windows DLL: the x86-64 PE format with IMAGE_FILE_DLL (0x2000) among its characteristics.
if(NOT listing MATCHES "file format pei-x86-64")
  message(FATAL_ERROR "${LIBRARY} is not a 64-bit Windows image")
endif()
if(NOT listing MATCHES "\nCharacteristics 0x([0-9a-fA-F]+)")
  message(FATAL_ERROR "no characteristics in the listing of ${LIBRARY}")
endif()
math(EXPR is_dll "0x${CMAKE_MATCH_1} & 0x2000")
if(is_dll EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} is not a DLL (characteristics 0x${CMAKE_MATCH_1})")
endif()

# Semicolons would split the lines as a list.
string(REPLACE ";" "," listing "${listing}")
string(REGEX MATCHALL "[^\n]*\n" lines "${listing}")
set(section "")
set(names)
set(addresses 0)
set(imports)
foreach(line IN LISTS lines)
  string(STRIP "${line}" text)
  if(text MATCHES "^Export Address Table -- Ordinal Base")
    set(section addresses)
  elseif(text MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(section names)
  elseif(text STREQUAL "")
    set(section "")
  elseif(section STREQUAL "addresses" AND text MATCHES "^\\[ *[0-9]+\\] \\+base")
    math(EXPR addresses "${addresses} + 1")
  elseif(section STREQUAL "names" AND text MATCHES "^\\[ *[0-9]+\\] (.+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  elseif(text MATCHES "^DLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()

list(SORT names)
if(NOT names STREQUAL "EffectMain;PluginDataEntryFunction2")
  message(FATAL_ERROR "exported names are [${names}], expected only EffectMain and PluginDataEntryFunction2")
endif()
# A function exported by ordinal alone has an address but no name.
if(NOT addresses EQUAL 2)
  message(FATAL_ERROR "${addresses} functions are exported, expected 2")
endif()

if(NOT imports)
  message(FATAL_ERROR "no imported DLL found in the listing of ${LIBRARY}")
endif()
# The compiler's runtime DLLs (libgcc_s_seh-1, libstdc++-6, libwinpthread-1) all start with "lib";
# the system's never do.
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(lower MATCHES "^lib")
    message(FATAL_ERROR "the plug-in needs ${dll}, a DLL of the compiler's runtime: link it statically")
  endif()
endforeach()
message(STATUS "exports: ${names}; imports: ${imports}")
