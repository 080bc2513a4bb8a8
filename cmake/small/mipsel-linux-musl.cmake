# Little-endian MIPS32, o32, soft float: every MIPS32 core, release 1 and
# later (OpenWrt's mipsel_24kc and mipsel_mips32: MediaTek and older
# Broadcom routers; Debian's mipsel). Tested on a 4Kc, a release-1 core with
# no FPU; its glibc tests need release 2 and an FPU (a 24Kf).
set(JIXIN_GLIBC_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../mipsel-linux-gnu.cmake)
include(${JIXIN_GLIBC_TOOLCHAIN})
set(JIXIN_CORE_FLAGS -march=mips32 -msoft-float)
set(JIXIN_PROGRAMS_QEMU_CPU 4Kc)
set(JIXIN_SOFT_FLOAT ON)
include(${CMAKE_CURRENT_LIST_DIR}/small.cmake)
