# The Windows build links only static libraries, so that KRT_updater.exe needs
# no DLL beside it: SQLite, libcurl, yajl, minizip and GoogleTest come from
# the prefix that scripts/build-windows-deps fills, zlib from the mingw sysroot.
set(KRT_WIN_DEPS "" CACHE PATH "Prefix printed by scripts/build-windows-deps")
if(NOT KRT_WIN_DEPS OR NOT EXISTS "${KRT_WIN_DEPS}/MANIFEST")
  message(FATAL_ERROR
    "KRT_WIN_DEPS must name the prefix that scripts/build-windows-deps prints (got '${KRT_WIN_DEPS}')")
endif()

# The cross compiler (GCC 12) reports impossible overlaps in inlined
# std::string concatenation at -O2 and above (GCC bug 105651); with -Werror
# that false warning would stop the build of correct code.
add_compile_options(-Wno-restrict)

# find_package (GoogleTest in tests/, libcurl here) searches the prefix.
list(APPEND CMAKE_FIND_ROOT_PATH ${KRT_WIN_DEPS})
list(APPEND CMAKE_PREFIX_PATH ${KRT_WIN_DEPS})

find_package(Threads REQUIRED)

function(krt_static_import name library)
  if(NOT EXISTS "${library}")
    message(FATAL_ERROR "Missing Windows library ${library}; run scripts/build-windows-deps again")
  endif()
  add_library(${name} STATIC IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${library}")
endfunction()

# The sysroot also holds zlib's import library; name the archive itself.
krt_static_import(krt_win_zlib /usr/x86_64-w64-mingw32/lib/libz.a)
set_target_properties(krt_win_zlib PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES /usr/x86_64-w64-mingw32/include)

krt_static_import(krt_win_sqlite ${KRT_WIN_DEPS}/lib/libsqlite3.a)
set_target_properties(krt_win_sqlite PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${KRT_WIN_DEPS}/include)

krt_static_import(krt_win_yajl ${KRT_WIN_DEPS}/lib/libyajl_s.a)
set_target_properties(krt_win_yajl PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${KRT_WIN_DEPS}/include)

# Both include forms work, as with the native pkg-config flags: <unzip.h> and
# <minizip/unzip.h>.
krt_static_import(krt_win_minizip ${KRT_WIN_DEPS}/lib/libminizip.a)
set_target_properties(krt_win_minizip PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${KRT_WIN_DEPS}/include/minizip;${KRT_WIN_DEPS}/include"
  INTERFACE_LINK_LIBRARIES krt_win_zlib)

# libcurl's own package file knows the system libraries its Schannel build
# needs and that its users must define CURL_STATICLIB.
find_package(CURL CONFIG REQUIRED NO_DEFAULT_PATH PATHS ${KRT_WIN_DEPS})

add_library(krt_deps INTERFACE)
target_link_libraries(krt_deps INTERFACE
  krt_win_sqlite CURL::libcurl krt_win_minizip krt_win_yajl krt_win_zlib Threads::Threads)
# The system libraries of the platform layer: version resources (version),
# the shell's directory, Recycle Bin and elevation calls (shell32), tokens
# (advapi32) and the restart (user32).
target_link_libraries(krt_deps INTERFACE version shell32 advapi32 user32)
add_library(krt::deps ALIAS krt_deps)
