# libFuzzer targets: every fuzz/fuzz_*.cpp is one target, built with clang and
# -fsanitize=fuzzer,address,undefined. Configure with CC=clang CXX=clang++ -DMRC_BUILD_FUZZ=ON.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "MRC_BUILD_FUZZ needs clang (CC=clang CXX=clang++)")
endif()
# The fuzz targets link their own copy of the library, built with the same sanitizers plus
# coverage instrumentation, so the fuzzer is guided by the code under test and not only by the
# harness (the shared library and the test suite stay uninstrumented).
add_library(mrc_fuzz_lib STATIC ${MRC_SOURCES})
target_include_directories(mrc_fuzz_lib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_options(mrc_fuzz_lib PRIVATE -fsanitize=fuzzer-no-link,address,undefined ${MRC_WARNINGS})
target_link_libraries(mrc_fuzz_lib PUBLIC yyjson::yyjson ZLIB::ZLIB Threads::Threads)
file(GLOB MRC_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
foreach(src ${MRC_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined ${MRC_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE mrc_fuzz_lib)
endforeach()
