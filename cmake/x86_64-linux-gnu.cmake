# 64-bit x86 gateways (Debian's amd64), built as a cross build so that its
# suites run under user-mode QEMU on an Opteron G1: the first x86-64 core,
# with no instruction past the x86-64 baseline (SSE2).
set(JIXIN_TRIPLE x86_64-linux-gnu)
set(JIXIN_PROCESSOR x86_64)
set(JIXIN_QEMU qemu-x86_64)
set(JIXIN_QEMU_CPU Opteron_G1)
set(JIXIN_DEB_ARCH amd64)
set(JIXIN_SYSROOT /)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
