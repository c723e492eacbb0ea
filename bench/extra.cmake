# Peers for the benchmarks: picohttpparser (from the system's libh2o) as the parser reference in
# bench_dispatch, the minimal same-model server and a libmicrohttpd server for bench/load.sh,
# and the idle/stop measuring program. Missing peers are skipped with a note, never an error.
find_library(MRC_H2O_LIB NAMES h2o)
if(NOT MRC_H2O_LIB)
  # Only the versioned object may be installed (no -dev symlink).
  file(GLOB MRC_H2O_CANDIDATES /usr/lib/*/libh2o.so.* /usr/lib/libh2o.so.* /usr/local/lib/libh2o.so.*)
  if(MRC_H2O_CANDIDATES)
    list(GET MRC_H2O_CANDIDATES 0 MRC_H2O_LIB)
  endif()
endif()
if(TARGET bench_dispatch)
  if(MRC_H2O_LIB)
    target_link_libraries(bench_dispatch PRIVATE ${MRC_H2O_LIB})
  else()
    message(STATUS "libh2o not found: bench_dispatch runs without the picohttpparser reference")
    target_compile_definitions(bench_dispatch PRIVATE MRC_BENCH_NO_PICO=1)
  endif()
endif()

add_executable(minimal_server ${CMAKE_CURRENT_LIST_DIR}/minimal_server.cpp)
target_compile_options(minimal_server PRIVATE ${MRC_WARNINGS})
target_link_libraries(minimal_server PRIVATE Threads::Threads)

add_executable(idle_stop ${CMAKE_CURRENT_LIST_DIR}/idle_stop.cpp)
target_compile_options(idle_stop PRIVATE ${MRC_WARNINGS})
target_link_libraries(idle_stop PRIVATE mrc Threads::Threads)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(MRC_MHD QUIET IMPORTED_TARGET libmicrohttpd)
endif()
if(MRC_MHD_FOUND)
  add_executable(mhd_server ${CMAKE_CURRENT_LIST_DIR}/mhd_server.cpp)
  target_compile_options(mhd_server PRIVATE ${MRC_WARNINGS})
  target_link_libraries(mhd_server PRIVATE PkgConfig::MRC_MHD)
else()
  message(STATUS "libmicrohttpd not found: bench/load.sh runs without the libmicrohttpd peer")
endif()
