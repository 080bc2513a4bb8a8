# 32-bit ARMv7-A, hard float (Debian's armhf: Thumb-2, VFPv3-D16): dies
# with SIGILL on ARMv5 and ARMv6 cores. Tested on a Cortex-A8, the oldest
# core of that baseline.
set(JIXIN_GLIBC_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../arm-linux-gnueabihf.cmake)
include(${JIXIN_GLIBC_TOOLCHAIN})
set(JIXIN_CORE_FLAGS -march=armv7-a+fp -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb)
include(${CMAKE_CURRENT_LIST_DIR}/small.cmake)
