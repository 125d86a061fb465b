# Test: the frei0r library is marked to stay loaded once opened (NODELETE), since hosts such as
# melt unload plug-ins without calling f0r_deinit while the worker pool's threads still wait in
# its code. Run with -DLIBRARY=<path to the library> -DREADELF=<readelf>.
execute_process(COMMAND ${READELF} -d ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}: ${errors}")
endif()
if(NOT listing MATCHES "FLAGS_1[^\n]*NODELETE")
  message(FATAL_ERROR "${LIBRARY} can be unloaded: no NODELETE flag in its dynamic section")
endif()
