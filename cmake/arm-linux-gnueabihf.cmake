# 32-bit ARMv7-A, hard float (Debian's armhf: Thumb-2, VFPv3-D16): smaller
# code, but it dies with SIGILL on ARMv5 and ARMv6 cores. Tested on a
# Cortex-A8, the oldest core of that baseline.
set(JIXIN_TRIPLE arm-linux-gnueabihf)
set(JIXIN_PROCESSOR arm)
set(JIXIN_QEMU qemu-arm)
set(JIXIN_QEMU_CPU cortex-a8)
set(JIXIN_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
