# Shared part of the musl toolchain files. Debian has musl for every ARM
# architecture but no C++ compiler or libstdc++ built for it, so the glibc
# cross compiler of the same ABI is used with musl's own specs file (which
# drops glibc's headers and libraries), and libstdc++'s and the kernel's
# headers are put back. Only what the programs use works this way:
# std::string, <algorithm>, <limits>, exceptions; iostreams and <locale>
# read glibc's locale structures, so GoogleTest cannot be built here and the
# process tests run a glibc build of themselves against the musl programs.
# Set before including: JIXIN_TRIPLE (after the glibc toolchain file) and
# JIXIN_MUSL_TRIPLE.
set(JIXIN_LIBC musl)

set(musl_specs /usr/lib/${JIXIN_MUSL_TRIPLE}/musl-gcc.specs)
if(NOT EXISTS ${musl_specs})
  message(FATAL_ERROR "${musl_specs} is missing: install musl-dev for this architecture (scripts/setup)")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/headers.cmake)

# -specs once only: CMake passes the compile flags to the link as well.
string(APPEND CMAKE_C_FLAGS_INIT " -specs ${musl_specs} -idirafter ${kernel_headers}")
string(APPEND CMAKE_CXX_FLAGS_INIT " -specs ${musl_specs} -isystem ${CMAKE_CURRENT_LIST_DIR}/include \
-isystem ${cxx_headers} -isystem ${cxx_headers}/${JIXIN_TRIPLE} -isystem ${cxx_headers}/backward \
-idirafter ${kernel_headers}")
# Without -static the compiler check links against glibc's shared runtime.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(JIXIN_LIBC_GLUE ${CMAKE_CURRENT_LIST_DIR}/glue.cpp)
