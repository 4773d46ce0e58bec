# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the "posix"
# thread model, so that std::thread and std::mutex exist).
#
# Everything is linked statically so that the executables need no DLL beside
# them: the C and C++ runtimes and winpthread are linked into each program.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KRT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KRT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KRT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KRT_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KRT_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KRT_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Libraries and headers come only from the mingw sysroot and from the prefixes
# added to CMAKE_FIND_ROOT_PATH (the cross-built dependencies); tools such as
# pkg-config stay the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${KRT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the test programs through Wine; Debian installs the 64-bit
# loader outside PATH.
find_program(KRT_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KRT_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KRT_WINE64})
endif()
