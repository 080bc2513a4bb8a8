# 32-bit ARMv7-A, hard float (armhf) on musl, fully static.
set(JIXIN_GLIBC_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../arm-linux-gnueabihf.cmake)
include(${JIXIN_GLIBC_TOOLCHAIN})
set(JIXIN_MUSL_TRIPLE arm-linux-musleabihf)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
