# Shared part of the two MIPS toolchain files: MIPS32 release 1, o32, soft
# float, so that one file runs on every MIPS32 core, with an FPU or none.
# The programs are tested on a 4Kc (release 1, no FPU); their glibc tests
# need release 2 and an FPU (the glibc toolchain's 24Kf).
# Set before including: JIXIN_GLIBC_TOOLCHAIN (already included).
set(JIXIN_CORE_FLAGS -march=mips32 -msoft-float)
set(JIXIN_PROGRAMS_QEMU_CPU 4Kc)
set(JIXIN_SOFT_FLOAT ON)
include(${CMAKE_CURRENT_LIST_DIR}/small.cmake)
