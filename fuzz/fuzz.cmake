# libFuzzer targets: every fuzz/fuzz_*.cpp is one target, built with clang and
# -fsanitize=fuzzer,address,undefined. Configure with CC=clang CXX=clang++ -DMRC_BUILD_FUZZ=ON.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "MRC_BUILD_FUZZ needs clang (CC=clang CXX=clang++)")
endif()
file(GLOB MRC_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
foreach(src ${MRC_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined ${MRC_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE mrc_internal)
endforeach()
