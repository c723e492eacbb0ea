# Peers for the benchmarks: picohttpparser (from the system's libh2o) as the parser reference in
# bench_dispatch, the minimal same-model server and the libmicrohttpd, cpp-httplib and civetweb
# servers for bench/load.sh, and the idle/stop measuring program. Missing peers are skipped with a note, never an error.

# A measuring program: bench/NAME.cpp, warning-clean, linked to the libraries named after it.
function(mrc_bench_program name)
  add_executable(${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.cpp)
  target_compile_options(${name} PRIVATE ${MRC_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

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

mrc_bench_program(minimal_server Threads::Threads)

mrc_bench_program(idle_stop mrc Threads::Threads)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(MRC_MHD QUIET IMPORTED_TARGET libmicrohttpd)
endif()
if(MRC_MHD_FOUND)
  mrc_bench_program(mhd_server PkgConfig::MRC_MHD)
else()
  message(STATUS "libmicrohttpd not found: bench/load.sh runs without the libmicrohttpd peer")
endif()

if(PkgConfig_FOUND)
  pkg_check_modules(MRC_HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
endif()
if(MRC_HTTPLIB_FOUND)
  mrc_bench_program(httplib_server PkgConfig::MRC_HTTPLIB Threads::Threads)
else()
  message(STATUS "cpp-httplib not found: bench/load.sh runs without the cpp-httplib peer")
endif()

find_path(MRC_CIVETWEB_INCLUDE civetweb.h)
find_library(MRC_CIVETWEB_LIB civetweb)
if(MRC_CIVETWEB_INCLUDE AND MRC_CIVETWEB_LIB)
  add_executable(civetweb_server ${CMAKE_CURRENT_LIST_DIR}/civetweb_server.cpp)
  target_compile_options(civetweb_server PRIVATE ${MRC_WARNINGS})
  target_include_directories(civetweb_server PRIVATE ${MRC_CIVETWEB_INCLUDE})
  target_link_libraries(civetweb_server PRIVATE ${MRC_CIVETWEB_LIB} Threads::Threads)
else()
  message(STATUS "civetweb not found: bench/load.sh runs without the civetweb peer")
endif()

# Event streams: latency from a change to its event at 32 streams, throughput beside idle streams.
mrc_bench_program(events_latency mrc Threads::Threads)

# Event streams beside a slow player: the delays of new streams while get_state_json takes 3 s.
mrc_bench_program(events_slow_host mrc Threads::Threads)

# Lingering close under a flood of busy connections (reads the server's lingering count), and
# slots reclaimed from stalled request heads while an attack goes on.
mrc_bench_program(linger_flood mrc_internal Threads::Threads)

mrc_bench_program(stalled_heads mrc Threads::Threads)

# A slow player: health, new streams and player operations while every host call sleeps 2 s.
mrc_bench_program(slow_player mrc Threads::Threads)
