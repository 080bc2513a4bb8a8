# Little-endian MIPS32 (OpenWrt's mipsel_24kc and mipsel_mips32: MediaTek and
# older Broadcom routers; Debian's mipsel).
set(JIXIN_GLIBC_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../mipsel-linux-gnu.cmake)
include(${JIXIN_GLIBC_TOOLCHAIN})
include(${CMAKE_CURRENT_LIST_DIR}/mips32.cmake)
