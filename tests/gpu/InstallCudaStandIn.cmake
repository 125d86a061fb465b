# Puts the CUDA driver stand-in into a Wine prefix's system folder, making the prefix first when
# it is not there yet.
# cmake -DWINE_RUN=<cmake/wine-run.sh> -DWINE=<wine64> -DPREFIX=<prefix> -DDLL=<nvcuda.dll> -P InstallCudaStandIn.cmake
if(NOT EXISTS ${PREFIX}.ready)
  execute_process(COMMAND sh ${WINE_RUN} ${WINE} ${PREFIX} cmd.exe /c exit
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot run Wine in ${PREFIX}")
  endif()
endif()
file(COPY_FILE ${DLL} ${PREFIX}/drive_c/windows/system32/nvcuda.dll ONLY_IF_DIFFERENT)
