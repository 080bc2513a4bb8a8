# Shared part of the cross toolchain files: Debian's cross compiler for
# JIXIN_TRIPLE, and user-mode QEMU pinned to JIXIN_QEMU_CPU, the oldest core
# the build claims to run on, so that code using newer instructions fails
# its tests instead of a user's board.
# Set before including: JIXIN_TRIPLE, JIXIN_PROCESSOR, JIXIN_QEMU,
# JIXIN_QEMU_CPU, JIXIN_DEB_ARCH.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${JIXIN_PROCESSOR})

set(CMAKE_C_COMPILER ${JIXIN_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${JIXIN_TRIPLE}-g++)
set(CMAKE_STRIP ${JIXIN_TRIPLE}-strip CACHE FILEPATH "")

# The host's own compiler (x86-64) has its C library in / and no sysroot.
if(NOT DEFINED JIXIN_SYSROOT)
  set(JIXIN_SYSROOT /usr/${JIXIN_TRIPLE})
endif()
set(CMAKE_FIND_ROOT_PATH ${JIXIN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(JIXIN_QEMU_PROGRAM ${JIXIN_QEMU})
find_program(JIXIN_ENV_PROGRAM env)
if(JIXIN_QEMU_PROGRAM AND JIXIN_ENV_PROGRAM)
  # -L: where the emulated programs find the dynamic loader and libraries.
  # G_SLICE: QEMU 7.2's user mode can fork a child that waits forever on
  # GLib's slice allocator lock, held at the fork by a thread translating
  # code (seen as spawns from the 50 threads of the argument fuzzing that
  # never reached exec); GLib's plain-malloc mode has no such lock.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${JIXIN_ENV_PROGRAM} G_SLICE=always-malloc
    ${JIXIN_QEMU_PROGRAM} -cpu ${JIXIN_QEMU_CPU} -L ${JIXIN_SYSROOT})
  # For tools that run the programs outside CTest (bench/instructions).
  set(JIXIN_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}" CACHE INTERNAL "How the programs run on this host")
endif()

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${JIXIN_DEB_ARCH})

# GCC notes that ARM's parameter passing of some types changed in GCC 7.1;
# everything here is built by one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
