# Big-endian MIPS32 release 2, o32, soft float (OpenWrt's mips_24kc:
# Atheros and Qualcomm routers), on a soft-float musl, fully static. Tested
# on a 24Kc, which has no FPU.
set(JIXIN_GLIBC_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../mips-linux-gnu.cmake)
include(${JIXIN_GLIBC_TOOLCHAIN})
set(JIXIN_SOFT_FLOAT_ARCH mips32r2)
set(JIXIN_PROGRAMS_QEMU_CPU 24Kc)
include(${CMAKE_CURRENT_LIST_DIR}/soft-float.cmake)
