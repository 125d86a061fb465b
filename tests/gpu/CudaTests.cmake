# The CUDA back end's tests, through a driver stand-in built under the driver's file name and
# found by the back end through the loader's path (Linux) or the system folder (Windows, Wine).
set(mz_standin_dir ${CMAKE_CURRENT_BINARY_DIR}/cuda-standin)

function(mz_cuda_standin target folder)
  add_library(${target} SHARED ${T}/gpu/cuda-standin/CudaStandIn.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE mz_kernel mz_platform_tool Threads::Threads)
  target_compile_definitions(${target} PRIVATE ${ARGN})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME nvcuda SUFFIX .dll
      RUNTIME_OUTPUT_DIRECTORY ${mz_standin_dir}/${folder})
  else()
    set_target_properties(${target} PROPERTIES PREFIX lib OUTPUT_NAME cuda SUFFIX .so.1
      LIBRARY_OUTPUT_DIRECTORY ${mz_standin_dir}/${folder})
    # Its own C++ runtime, bound inside it, as a driver's is: a test program's allocation faults
    # (tests/support/AllocationFaults.cpp) then reach the back end only, never the stand-in.
    target_link_options(${target} PRIVATE -static-libstdc++ -Wl,-Bsymbolic)
    target_sources(${target} PRIVATE ${T}/gpu/cuda-standin/StandInAllocator.cpp)
  endif()
  # The stand-in's JIT: ptxas where the build found one, with its verdicts kept in the build tree.
  if(MZ_PTXAS AND NOT WIN32)
    target_compile_definitions(${target} PRIVATE MZCU_PTXAS="${MZ_PTXAS}"
      MZCU_JIT_CACHE="${mz_standin_dir}/jit-cache")
  endif()
endfunction()

mz_cuda_standin(mz_cuda_standin driver)

if(WIN32)
  # The back end takes nvcuda.dll from the system folder only: the stand-in goes into the Wine
  # prefix's as soon as it is built.
  if(MZ_WINEPREFIX)
    add_custom_command(TARGET mz_cuda_standin POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DWINE_RUN=${PROJECT_SOURCE_DIR}/cmake/wine-run.sh -DWINE=${MZ_WINE64}
              -DPREFIX=${MZ_WINEPREFIX} -DDLL=$<TARGET_FILE:mz_cuda_standin>
              -P ${T}/gpu/InstallCudaStandIn.cmake
      VERBATIM)
  endif()
  mz_add_test(gpu_cuda_tests LABEL cuda SOURCES ${T}/gpu/CudaBackendTest.cpp ${T}/gpu/CudaStandInTest.cpp
    ${T}/support/AllocationFaults.cpp LIBS mz_gpu mz_platform)
  add_dependencies(gpu_cuda_tests mz_cuda_standin)
else()
  mz_add_test(gpu_cuda_tests LABEL cuda SOURCES ${T}/gpu/CudaBackendTest.cpp ${T}/gpu/CudaStandInTest.cpp
    ${T}/support/AllocationFaults.cpp LIBS mz_gpu mz_platform
    ENVIRONMENT LD_LIBRARY_PATH=${mz_standin_dir}/driver)
  add_dependencies(gpu_cuda_tests mz_cuda_standin)

  # A driver without cuGetErrorName, one that only has the unversioned copy entry point, and none.
  mz_cuda_standin(mz_cuda_standin_no_error_name no-error-name MZCU_NO_ERROR_NAME)
  mz_cuda_standin(mz_cuda_standin_unversioned unversioned MZCU_UNVERSIONED_COPY)
  foreach(variant no_error_name:no-error-name:3 unversioned:unversioned:2 none:none:1)
    string(REPLACE ":" ";" parts ${variant})
    list(GET parts 0 name)
    list(GET parts 1 folder)
    list(GET parts 2 code)
    mz_add_test(gpu_cuda_driver_${name}_tests LABEL cuda SOURCES ${T}/gpu/CudaDriverVariantsTest.cpp
      LIBS mz_gpu mz_platform ENVIRONMENT LD_LIBRARY_PATH=${mz_standin_dir}/${folder})
    target_compile_definitions(gpu_cuda_driver_${name}_tests PRIVATE MZ_CUDA_DRIVER=${code})
    if(TARGET mz_cuda_standin_${name})
      add_dependencies(gpu_cuda_driver_${name}_tests mz_cuda_standin_${name})
    endif()
  endforeach()
endif()

# The standalone host's GPU device suite on the CUDA stand-in, with the real plug-in: both load
# the one driver.
set(mz_standalone_cuda_env)
if(NOT WIN32)
  set(mz_standalone_cuda_env ENVIRONMENT LD_LIBRARY_PATH=${mz_standin_dir}/driver)
endif()
mz_add_test(standalone_cuda_tests LABEL cuda SOURCES ${T}/standalone/HostGpuTest.cpp
  LIBS mz_standalone_host mz_platform_tool ${mz_standalone_cuda_env})
target_compile_definitions(standalone_cuda_tests PRIVATE MZ_PLUGIN_PATH="$<TARGET_FILE:Mozaro>" MZ_HOST_GPU_CUDA=1)
add_dependencies(standalone_cuda_tests Mozaro mz_cuda_standin)

# The mozaro command on the CUDA stand-in: its test sets the loader's path for the program.
if(TARGET command_tests AND NOT WIN32)
  target_compile_definitions(command_tests PRIVATE MZ_CUDA_STANDIN_DIR="${mz_standin_dir}/driver")
  add_dependencies(command_tests mz_cuda_standin)
endif()
