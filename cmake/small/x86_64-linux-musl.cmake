# 64-bit x86 gateways (Debian's amd64). Tested on an Opteron G1, the first
# x86-64 core, with no instruction past the x86-64 baseline (SSE2).
set(JIXIN_GLIBC_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../x86_64-linux-gnu.cmake)
include(${JIXIN_GLIBC_TOOLCHAIN})
set(JIXIN_CORE_FLAGS -march=x86-64)
include(${CMAKE_CURRENT_LIST_DIR}/small.cmake)
