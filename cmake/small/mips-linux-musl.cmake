# Big-endian MIPS32 (OpenWrt's mips_24kc and mips_mips32: Atheros, Qualcomm
# and older Broadcom routers).
set(JIXIN_GLIBC_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../mips-linux-gnu.cmake)
include(${JIXIN_GLIBC_TOOLCHAIN})
include(${CMAKE_CURRENT_LIST_DIR}/mips32.cmake)
