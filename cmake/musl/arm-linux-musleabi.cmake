# The universal 32-bit ARM build (armel: ARMv5TE, soft float) on musl,
# fully static. Same cores as the glibc armel build; a quarter of its size.
set(JIXIN_GLIBC_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../arm-linux-gnueabi.cmake)
include(${JIXIN_GLIBC_TOOLCHAIN})
set(JIXIN_MUSL_TRIPLE arm-linux-musleabi)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
