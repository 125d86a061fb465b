# Cross build for 64-bit Windows with Debian's mingw-w64, POSIX-threads variant; tests run under Wine.
# cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The POSIX-threads variant: its libstdc++ has std::thread, std::mutex and std::condition_variable.
set(MZ_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MZ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MZ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MZ_MINGW_TRIPLE}-windres)

# Libraries, headers and packages of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MZ_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime (libgcc, libstdc++, winpthread) linked in, so that the plug-in and the
# test programs need only the DLLs every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, in a prefix of the build's own that is made on first use.
find_program(MZ_WINE64 NAMES wine64 wine HINTS /usr/lib/wine DOC "Wine's 64-bit loader, to run the tests")
if(MZ_WINE64)
  set(MZ_WINEPREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH "Wine prefix the tests run in")
  set(CMAKE_CROSSCOMPILING_EMULATOR sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${MZ_WINE64} ${MZ_WINEPREFIX})
endif()
