# 64-bit ARM (Debian's arm64, ARMv8-A). Tested on a Cortex-A53, the oldest
# ARMv8-A core in common use.
set(JIXIN_GLIBC_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../aarch64-linux-gnu.cmake)
include(${JIXIN_GLIBC_TOOLCHAIN})
set(JIXIN_CORE_FLAGS -march=armv8-a)
include(${CMAKE_CURRENT_LIST_DIR}/small.cmake)
