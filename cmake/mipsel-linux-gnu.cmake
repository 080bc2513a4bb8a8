# Little-endian MIPS32 release 2 on Debian's glibc: hard float, so not a build
# for boards (see soft-float/); it builds the tests that drive the soft-float
# programs, on a 24Kf (a 24K with an FPU).
set(JIXIN_TRIPLE mipsel-linux-gnu)
set(JIXIN_PROCESSOR mipsel)
set(JIXIN_QEMU qemu-mipsel)
set(JIXIN_QEMU_CPU 24Kf)
set(JIXIN_DEB_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
