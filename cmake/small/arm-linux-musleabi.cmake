# The universal 32-bit ARM build (Debian's armel ABI: ARMv5TE, soft float):
# one file for ARMv5, ARMv6 and ARMv7 cores, and for 64-bit ARM kernels that
# run 32-bit programs. Tested on an ARM926 (ARMv5TEJ).
set(JIXIN_GLIBC_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../arm-linux-gnueabi.cmake)
include(${JIXIN_GLIBC_TOOLCHAIN})
set(JIXIN_CORE_FLAGS -march=armv5te -mfloat-abi=soft -marm)
include(${CMAKE_CURRENT_LIST_DIR}/small.cmake)
