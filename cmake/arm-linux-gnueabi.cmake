# The universal 32-bit ARM build: Debian's armel ABI (ARMv5TE, soft float).
# One file runs on ARMv5, ARMv6 and ARMv7 cores, and on 64-bit ARM kernels
# that run 32-bit programs. Tested on an ARM926 (ARMv5TEJ).
set(JIXIN_TRIPLE arm-linux-gnueabi)
set(JIXIN_PROCESSOR arm)
set(JIXIN_QEMU qemu-arm)
set(JIXIN_QEMU_CPU arm926)
set(JIXIN_DEB_ARCH armel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
