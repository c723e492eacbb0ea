# Shared part of the cross toolchain files: Debian's cross compilers for MRC_CROSS_TRIPLE, the
# target's libraries from the multiarch directories (/usr/lib/<triple>, /usr/include/<triple>),
# and qemu-user as the emulator through which CTest and gtest_discover_tests run the programs.
# Include it after setting CMAKE_SYSTEM_PROCESSOR, MRC_CROSS_TRIPLE, MRC_CROSS_QEMU and
# MRC_CROSS_LOADER (the target's dynamic loader under /lib).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${MRC_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MRC_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${MRC_CROSS_TRIPLE})

# Programs are the build machine's; libraries, headers and packages only the target's, so a
# library of the build machine is never picked up by mistake.
set(CMAKE_FIND_ROOT_PATH /usr/${MRC_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${MRC_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs run on the target's own loader and C library as installed through multiarch
# (/lib/<loader>, /usr/lib/<triple>). The copy of the C library that comes with the cross
# compiler (/usr/<triple>/lib) is only for linking: its loader and a multiarch libc.so.6 of
# another build share private structures, and mixing them hangs the first pthread_create.
find_program(MRC_CROSS_QEMU_EXE ${MRC_CROSS_QEMU})
if(MRC_CROSS_QEMU_EXE)
  if(EXISTS /lib/${MRC_CROSS_LOADER})
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MRC_CROSS_QEMU_EXE})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MRC_CROSS_QEMU_EXE} -L /usr/${MRC_CROSS_TRIPLE})
  endif()
endif()
