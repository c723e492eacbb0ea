# Embedding examples: a C host and a C++ host (include/mrc.hpp), each linked against the shared
# library like a real host would be. Each drives itself in-process and checks its answers, so
# they also run as tests.
option(MRC_BUILD_EXAMPLES "Build the embedding examples" ON)
if(MRC_BUILD_EXAMPLES)
  add_executable(example_c_host examples/c-host/main.c)
  target_compile_options(example_c_host PRIVATE ${MRC_WARNINGS} -pedantic)
  set_target_properties(example_c_host PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
  target_link_libraries(example_c_host PRIVATE mrc Threads::Threads)

  add_executable(example_cpp_host examples/cpp-host/main.cpp)
  target_compile_options(example_cpp_host PRIVATE ${MRC_WARNINGS} -pedantic)
  target_link_libraries(example_cpp_host PRIVATE mrc)

  include(${CMAKE_CURRENT_LIST_DIR}/mpv-host/mpv-host.cmake)

  if(MRC_BUILD_TESTS)
    add_test(NAME example_c_host COMMAND example_c_host)
    add_test(NAME example_cpp_host COMMAND example_cpp_host)
    set_tests_properties(example_c_host example_cpp_host PROPERTIES LABELS examples TIMEOUT 60)
    # The browser test opens the C host's own page (a host with a few operations).
    if(TEST node_browser)
      set_property(TEST node_browser APPEND PROPERTY ENVIRONMENT "MRC_C_HOST=$<TARGET_FILE:example_c_host>")
    endif()
  endif()
endif()

# The demo server's command line, banner, pairing and signal-driven stop, over loopback.
# In a cross build the script starts the demo through the emulator (MRC_EMULATOR_CMD).
if(MRC_BUILD_TESTS AND TARGET mrc-demo)
  add_test(NAME demo_cli COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_demo.sh $<TARGET_FILE:mrc-demo>)
  set_tests_properties(demo_cli PROPERTIES LABELS demo TIMEOUT 120)
  if(CMAKE_CROSSCOMPILING)
    string(JOIN " " emulator_cmd ${CMAKE_CROSSCOMPILING_EMULATOR})
    set_tests_properties(demo_cli PROPERTIES ENVIRONMENT "MRC_EMULATOR_CMD=${emulator_cmd}")
  endif()
endif()
