# 64-bit RISC-V (Debian's riscv64, RV64GC). Tested on a SiFive U54, an
# RV64GC core with nothing newer.
set(JIXIN_TRIPLE riscv64-linux-gnu)
set(JIXIN_PROCESSOR riscv64)
set(JIXIN_QEMU qemu-riscv64)
set(JIXIN_QEMU_CPU sifive-u54)
set(JIXIN_DEB_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
