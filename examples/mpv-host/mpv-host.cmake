# The mpv host: a real player (libmpv) behind the backend table, built where pkg-config finds
# libmpv (Debian's libmpv-dev; not in the cross builds, whose pkg-config sees only the target's
# packages). Its test makes media with ffmpeg and drives the host over loopback.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(MPV QUIET IMPORTED_TARGET mpv)
endif()
if(MPV_FOUND)
  add_executable(example_mpv_host ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_compile_options(example_mpv_host PRIVATE ${MRC_WARNINGS})
  target_link_libraries(example_mpv_host PRIVATE mrc PkgConfig::MPV yyjson::yyjson Threads::Threads)
endif()

# The realplayer test: the host program against real media. It runs in the normal build only
# (label realplayer): libmpv's own libraries are not clean under the sanitizers and Valgrind.
if(MPV_FOUND AND MRC_BUILD_TESTS)
  find_program(MRC_FFMPEG_EXE ffmpeg)
  find_program(MRC_NODE_EXE node) # validates the host's documents against docs/schemas/
  if(MRC_FFMPEG_EXE)
    add_executable(test_mpv_host ${CMAKE_CURRENT_LIST_DIR}/test_mpv_host.cpp ${CMAKE_SOURCE_DIR}/tests/support.cpp)
    target_compile_options(test_mpv_host PRIVATE ${MRC_WARNINGS})
    target_include_directories(test_mpv_host PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(test_mpv_host PRIVATE mrc_internal GTest::gtest GTest::gtest_main ZLIB::ZLIB yyjson::yyjson)
    target_compile_definitions(test_mpv_host PRIVATE
      MRC_MPV_HOST="$<TARGET_FILE:example_mpv_host>" MRC_FFMPEG="${MRC_FFMPEG_EXE}"
      MRC_NODE="$<$<BOOL:${MRC_NODE_EXE}>:${MRC_NODE_EXE}>" MRC_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_dependencies(test_mpv_host example_mpv_host)
    add_test(NAME realplayer_mpv_host COMMAND test_mpv_host)
  else()
    add_test(NAME realplayer_mpv_host COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: ffmpeg missing (scripts/setup.sh installs it)")
    set_tests_properties(realplayer_mpv_host PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED")
  endif()
  set_tests_properties(realplayer_mpv_host PROPERTIES LABELS realplayer TIMEOUT 180)
endif()
