# Little-endian MIPS32 release 2, o32, soft float (OpenWrt's mipsel_24kc:
# MediaTek routers), on a soft-float musl, fully static. Tested
# on a 24Kc, which has no FPU.
set(JIXIN_GLIBC_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../mipsel-linux-gnu.cmake)
include(${JIXIN_GLIBC_TOOLCHAIN})
set(JIXIN_SOFT_FLOAT_ARCH mips32r2)
set(JIXIN_PROGRAMS_QEMU_CPU 24Kc)
include(${CMAKE_CURRENT_LIST_DIR}/soft-float.cmake)
# Debian 12 has mipsel: this build is its package, as no other build runs
# on both Debian's mipsel and OpenWrt's.
set(JIXIN_DEBIAN_PACKAGE ON)
