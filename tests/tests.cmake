# Test suite: every tests/test_*.cpp is one GoogleTest program (with tests/test_*_c.c beside it
# when present). Programs whose names start with test_net or test_concurrency drive sockets and
# threads and carry the label "threads" (the ThreadSanitizer build runs exactly those). Every
# tests/node/*.test.mjs is one Node.js test; every fuzz target replays its corpus.
find_package(GTest REQUIRED)
find_package(ZLIB REQUIRED)
# libpng reads back the images of the PNG encoder: a decoder that shares no code with it.
find_package(PNG REQUIRED)
include(GoogleTest)

# Tests that need the build machine itself (Node.js driving mrc-demo, the shell and curl driving
# it, installing and building consumers) run in native builds only. A cross build, whose
# programs run under an emulator, lists them as skipped with the reason.
function(mrc_native_only_test name label reason)
  message(STATUS "Cross build: test ${name} skipped (${reason})")
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: ${reason}")
  set_tests_properties(${name} PROPERTIES LABELS ${label} SKIP_REGULAR_EXPRESSION "SKIPPED")
endfunction()
file(GLOB MRC_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
foreach(src ${MRC_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src} ${CMAKE_CURRENT_SOURCE_DIR}/tests/support.cpp)
  # tests/<name>_c.c, when present, is the C side of the program (compiled as C99).
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${name}_c.c)
    target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/${name}_c.c)
  endif()
  target_compile_options(${name} PRIVATE ${MRC_WARNINGS})
  target_link_libraries(${name} PRIVATE mrc_internal GTest::gtest GTest::gtest_main ZLIB::ZLIB)
  if(name STREQUAL "test_png")
    target_link_libraries(${name} PRIVATE PNG::PNG)
  endif()
  target_compile_definitions(${name} PRIVATE
    MRC_SO_PATH="$<TARGET_FILE:mrc>" MRC_NM="${CMAKE_NM}" MRC_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  add_dependencies(${name} mrc)
  # The tests of the demo's own player build it in.
  if(name MATCHES "demo_player" AND TARGET mrc_demo_player)
    target_link_libraries(${name} PRIVATE mrc_demo_player)
  endif()
  set(labels unit)
  if(name MATCHES "^test_(net|concurrency)")
    set(labels threads)
  endif()
  set(env "")
  if(CMAKE_CROSSCOMPILING)
    # Tells the tests that measure the process itself that an emulator shares it.
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emu)
    get_filename_component(emu ${emu} NAME)
    set(env ENVIRONMENT MRC_EMULATOR=${emu})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT 300 ${env})
endforeach()

# The public header compiles as strict C99 and as C++ (compiling is the test).
add_library(mrc_header_check OBJECT tests/header_check.c tests/header_check.cpp)
target_include_directories(mrc_header_check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
set_source_files_properties(tests/header_check.c PROPERTIES COMPILE_OPTIONS "-std=c99;-pedantic;-Wall;-Wextra;-Werror")
set_source_files_properties(tests/header_check.cpp PROPERTIES COMPILE_OPTIONS "-pedantic;-Wall;-Wextra;-Werror")

# The library's own sources include one another without a cycle.
find_program(PYTHON3_EXE python3)
if(PYTHON3_EXE)
  add_test(NAME include_graph COMMAND ${PYTHON3_EXE} ${CMAKE_CURRENT_SOURCE_DIR}/scripts/include-graph.py
    ${CMAKE_CURRENT_SOURCE_DIR}/src)
else()
  add_test(NAME include_graph COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: python3 missing")
  set_tests_properties(include_graph PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED")
endif()
set_tests_properties(include_graph PROPERTIES LABELS unit)

file(GLOB MRC_NODE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/node/*.test.mjs)
find_program(NODE_EXE node)
foreach(js ${MRC_NODE_TESTS})
  get_filename_component(name ${js} NAME_WE)
  if(CMAKE_CROSSCOMPILING)
    mrc_native_only_test(node_${name} node "Node.js tests drive a native mrc-demo")
  elseif(NODE_EXE AND TARGET mrc-demo)
    add_test(NAME node_${name} COMMAND ${NODE_EXE} ${js} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(node_${name} PROPERTIES LABELS node TIMEOUT 300
      ENVIRONMENT "MRC_DEMO=$<TARGET_FILE:mrc-demo>;MRC_BUILD_DIR=${CMAKE_CURRENT_BINARY_DIR}")
  else()
    # Visible, never silent: the test is reported as skipped with the reason.
    add_test(NAME node_${name} COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: Node.js or mrc-demo missing")
    set_tests_properties(node_${name} PROPERTIES LABELS node SKIP_REGULAR_EXPRESSION "SKIPPED")
  endif()
endforeach()

# Every fuzz target replays its seed corpus (fuzz/corpus/<target>/) as a plain test, without
# libFuzzer or clang, so the corpora also run in the sanitizer and the emulated builds.
file(GLOB MRC_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
foreach(src ${MRC_FUZZ_TARGETS})
  get_filename_component(name ${src} NAME_WE)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  if(IS_DIRECTORY ${corpus})
    add_executable(replay_${name} ${src} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_compile_options(replay_${name} PRIVATE ${MRC_WARNINGS})
    target_link_libraries(replay_${name} PRIVATE mrc_internal)
    add_test(NAME fuzz_replay_${name} COMMAND replay_${name} ${corpus})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endforeach()
