# Extra tools: mrc-load, the loopback load and fault client (no dependency on the library; it
# speaks HTTP to a running server). The logic lives in tools/mrc-load.h, shared with the
# in-suite load test.
add_executable(mrc-load ${CMAKE_CURRENT_SOURCE_DIR}/tools/mrc-load.cpp)
target_compile_options(mrc-load PRIVATE ${MRC_WARNINGS})
target_link_libraries(mrc-load PRIVATE Threads::Threads)
