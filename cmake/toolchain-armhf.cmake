# 32-bit ARM Linux, hard-float (Debian armhf, ARMv7) with g++-arm-linux-gnueabihf; tests run
# under qemu-arm.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(MRC_CROSS_TRIPLE arm-linux-gnueabihf)
set(MRC_CROSS_QEMU qemu-arm)
set(MRC_CROSS_LOADER ld-linux-armhf.so.3)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
