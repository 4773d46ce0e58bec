# The libraries every part of the updater links against, behind one target.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
  return()
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(YAJL REQUIRED IMPORTED_TARGET yajl)

add_library(krt_deps INTERFACE)
target_link_libraries(krt_deps INTERFACE
  SQLite::SQLite3 CURL::libcurl PkgConfig::MINIZIP PkgConfig::YAJL ZLIB::ZLIB Threads::Threads)
add_library(krt::deps ALIAS krt_deps)
