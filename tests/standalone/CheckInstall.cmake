# Test: `cmake --install` of the build, or the .deb cpack makes of it, gives a tree whose mozaro
# renders with nothing from the build, its environment or the search path, beside its plug-in,
# manual page and completion.
# Run with -DFROM=install|deb -DBUILD=<build folder> -DSCRATCH=<scratch folder>
# -DPLUGIN_DIR=<plug-in folder under the prefix> -DMANDIR=<manual folder under the prefix>
# -DDATADIR=<data folder under the prefix> -DPOCL_CACHE=<PoCL's kernel cache> -DEXTRAS=<other files
# the prefix must hold>.
cmake_minimum_required(VERSION 3.25)

function(run what)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed: ${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
if(FROM STREQUAL "install")
  set(PREFIX ${SCRATCH})
  run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX})
else()
  # The package as dpkg would unpack it, into the scratch folder instead of /.
  run("cpack" ${CMAKE_COMMAND} -E chdir ${BUILD} cpack -G DEB -B ${SCRATCH}/package)
  file(GLOB packages ${SCRATCH}/package/*.deb)
  list(LENGTH packages found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "cpack made [${packages}], expected one .deb")
  endif()
  run("dpkg-deb -x" dpkg-deb -x ${packages} ${SCRATCH}/root)
  set(PREFIX ${SCRATCH}/root/usr)
endif()
foreach(file bin/mozaro ${PLUGIN_DIR}/Mozaro.so ${MANDIR}/man1/mozaro.1 ${DATADIR}/bash-completion/completions/mozaro
    ${EXTRAS})
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "${file} is not installed under ${PREFIX}")
  endif()
endforeach()

# A bare environment: no MOZARO_PLUGIN, no build folder on the path. PoCL keeps its cache and its
# threads as in the other tests; a sanitizer build keeps its settings.
set(environment PATH=/usr/bin:/bin HOME=${PREFIX} POCL_CACHE_DIR=${POCL_CACHE} POCL_MAX_PTHREAD_COUNT=2)
foreach(name ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS)
  if(DEFINED ENV{${name}})
    list(APPEND environment "${name}=$ENV{${name}}")
  endif()
endforeach()
execute_process(COMMAND env -i ${environment} ${PREFIX}/bin/mozaro render -o x.png
  WORKING_DIRECTORY ${PREFIX} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed mozaro failed (${status}): ${output}")
endif()
file(SIZE ${PREFIX}/x.png size)
file(READ ${PREFIX}/x.png signature LIMIT 8 HEX)
if(NOT signature STREQUAL "89504e470d0a1a0a" OR size LESS 1000)
  message(FATAL_ERROR "the installed mozaro wrote no PNG (${size} bytes, starting ${signature})")
endif()
file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "installed under ${PREFIX}: mozaro rendered a ${size}-byte PNG with its installed plug-in")
