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
