# 64-bit ARM Linux (Debian arm64) with g++-aarch64-linux-gnu; tests run under qemu-aarch64.
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MRC_CROSS_TRIPLE aarch64-linux-gnu)
set(MRC_CROSS_QEMU qemu-aarch64)
set(MRC_CROSS_LOADER ld-linux-aarch64.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
