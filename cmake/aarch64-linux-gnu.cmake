# 64-bit ARM (Debian's arm64, ARMv8-A). Tested on a Cortex-A53, the oldest
# ARMv8-A core in common use.
set(JIXIN_TRIPLE aarch64-linux-gnu)
set(JIXIN_PROCESSOR aarch64)
set(JIXIN_QEMU qemu-aarch64)
set(JIXIN_QEMU_CPU cortex-a53)
set(JIXIN_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
