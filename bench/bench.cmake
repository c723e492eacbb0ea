# Benchmarks: every bench/bench_*.cpp is one program: Google Benchmark, or bench_instructions, the
# fixed-count driver that bench/instructions.sh builds and runs under callgrind.
find_package(benchmark REQUIRED)
file(GLOB MRC_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_*.cpp)
foreach(src ${MRC_BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${MRC_WARNINGS})
  target_link_libraries(${name} PRIVATE mrc_internal benchmark::benchmark)
endforeach()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/bench/extra.cmake)
  include(${CMAKE_CURRENT_SOURCE_DIR}/bench/extra.cmake)
endif()
