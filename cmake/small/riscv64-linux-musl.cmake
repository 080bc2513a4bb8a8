# 64-bit RISC-V (Debian's riscv64, RV64GC). Tested on a SiFive U54, an
# RV64GC core with nothing newer.
set(JIXIN_GLIBC_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../riscv64-linux-gnu.cmake)
include(${JIXIN_GLIBC_TOOLCHAIN})
set(JIXIN_CORE_FLAGS -march=rv64gc -mabi=lp64d)
include(${CMAKE_CURRENT_LIST_DIR}/small.cmake)
