# Shared part of the soft-float toolchain files, for cores with no FPU
# (OpenWrt's MIPS routers): Debian's cross compiler, but none of Debian's
# hard-float libraries. The C library and libgcc's helpers are built
# soft-float by make-libc.sh; the C++ the programs use (std::string) comes
# from libstdc++'s headers alone, instantiated in the programs, with what
# the library would have given in runtime.cpp. The tests are built with
# glibc for the same core (JIXIN_GLIBC_TOOLCHAIN, on a core with an FPU)
# and run against these programs on one without.
# Set before including: JIXIN_GLIBC_TOOLCHAIN (already included),
# JIXIN_SOFT_FLOAT_ARCH (GCC's -march), JIXIN_PROGRAMS_QEMU_CPU.
set(JIXIN_LIBC musl)
set(JIXIN_TESTS_QEMU_CPU ${JIXIN_QEMU_CPU})
set(JIXIN_QEMU_CPU ${JIXIN_PROGRAMS_QEMU_CPU})
include(${CMAKE_CURRENT_LIST_DIR}/../cross-linux.cmake)

# Made once per build tree; the compiler checks' own projects reuse it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES JIXIN_SOFT_FLOAT_ROOT)
if(NOT JIXIN_SOFT_FLOAT_ROOT)
  set(JIXIN_SOFT_FLOAT_ROOT ${CMAKE_BINARY_DIR}/soft-float-libc)
endif()
set(core_flags -march=${JIXIN_SOFT_FLOAT_ARCH} -msoft-float)
if(NOT EXISTS ${JIXIN_SOFT_FLOAT_ROOT}/.complete)
  message(STATUS "Building a soft-float C library in ${JIXIN_SOFT_FLOAT_ROOT} (about a minute)")
  file(LOCK ${JIXIN_SOFT_FLOAT_ROOT}.lock)
  execute_process(
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/make-libc.sh ${JIXIN_TRIPLE} ${JIXIN_SOFT_FLOAT_ROOT} ${core_flags}
    RESULT_VARIABLE failed)
  file(LOCK ${JIXIN_SOFT_FLOAT_ROOT}.lock RELEASE)
  if(failed)
    message(FATAL_ERROR "The soft-float C library could not be made (cmake/soft-float/make-libc.sh): "
      "it needs Debian's source archive (deb-src of the host's sources), dpkg-dev and gcc-12-source "
      "(scripts/setup)")
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../musl/headers.cmake)

# No header or library of glibc's: musl's headers, then GCC's own
# (stdarg.h), then the kernel's; for C++, libstdc++'s headers with the shims
# before them. No exceptions (nothing catches one: std::string's throws
# abort) and no RTTI, so that no part of libstdc++'s library is needed.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include OUTPUT_VARIABLE gcc_headers
  OUTPUT_STRIP_TRAILING_WHITESPACE)
string(JOIN " " core_flags ${core_flags})
set(c_includes "-isystem ${JIXIN_SOFT_FLOAT_ROOT}/include -isystem ${gcc_headers} -idirafter ${kernel_headers}")
string(APPEND CMAKE_C_FLAGS_INIT " ${core_flags} -nostdinc ${c_includes}")
string(APPEND CMAKE_CXX_FLAGS_INIT " ${core_flags} -nostdinc -isystem ${CMAKE_CURRENT_LIST_DIR}/include \
-isystem ${CMAKE_CURRENT_LIST_DIR}/../musl/include -isystem ${cxx_headers} -isystem ${cxx_headers}/${JIXIN_TRIPLE} \
-isystem ${cxx_headers}/backward ${c_includes} -fno-exceptions -fno-rtti -fno-threadsafe-statics")

# The start files and libraries are named, none of the compiler's own.
set(libs ${JIXIN_SOFT_FLOAT_ROOT}/lib)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -nostdlib ${libs}/crt1.o ${libs}/crti.o")
foreach(language C CXX)
  set(CMAKE_${language}_STANDARD_LIBRARIES
    "-Wl,--start-group ${libs}/libc.a ${libs}/libsoftgcc.a -Wl,--end-group ${libs}/crtn.o" CACHE STRING "" FORCE)
endforeach()
set(JIXIN_LIBC_GLUE ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp)
