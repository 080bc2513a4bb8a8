# Shared part of the small builds' toolchain files: fully static programs of
# a few dozen KiB, on every core. Debian's cross compiler, but none of
# Debian's runtime libraries: a C library built from Debian's musl sources
# by make-libc.sh (soft-float for MIPS, with libgcc's helpers); the C++ the
# programs use (std::string) comes from libstdc++'s headers alone,
# instantiated in the programs, with what the library would have given in
# runtime.cpp. The tests are built with glibc for the same core
# (JIXIN_GLIBC_TOOLCHAIN) and run against these programs.
# Set before including: JIXIN_GLIBC_TOOLCHAIN (already included),
# JIXIN_CORE_FLAGS (the compiler's flags that choose the core, a list),
# optionally JIXIN_PROGRAMS_QEMU_CPU (the programs' oldest core when the
# glibc tests need a newer one) and JIXIN_SOFT_FLOAT (for cores with no
# FPU: the programs must hold no floating-point instruction).
set(JIXIN_LIBC musl)
# The build that makes its architecture's .deb: not the ARMv7-only armhf one
# (the armel build makes that package, for ARMv6 systems too), nor big-endian
# MIPS, which Debian 12 does not have.
if(NOT JIXIN_DEB_ARCH MATCHES "^(armhf|mips)$")
  set(JIXIN_DEBIAN_PACKAGE ON)
endif()
if(JIXIN_PROGRAMS_QEMU_CPU)
  set(JIXIN_TESTS_QEMU_CPU ${JIXIN_QEMU_CPU})
  set(JIXIN_QEMU_CPU ${JIXIN_PROGRAMS_QEMU_CPU})
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../cross-linux.cmake)

# Made once per build tree; the compiler checks' own projects reuse it.
# The musl sources are fetched once for the builds beside this one.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES JIXIN_SMALL_LIBC)
if(NOT JIXIN_SMALL_LIBC)
  set(JIXIN_SMALL_LIBC ${CMAKE_BINARY_DIR}/small-libc)
endif()
if(NOT EXISTS ${JIXIN_SMALL_LIBC}/.complete)
  message(STATUS "Building a C library in ${JIXIN_SMALL_LIBC} (about a minute)")
  get_filename_component(musl_sources ${JIXIN_SMALL_LIBC}/../musl-sources ABSOLUTE)
  file(LOCK ${JIXIN_SMALL_LIBC}.lock)
  execute_process(
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/make-libc.sh ${JIXIN_TRIPLE} ${JIXIN_SMALL_LIBC} ${musl_sources}
      ${JIXIN_CORE_FLAGS}
    RESULT_VARIABLE failed)
  file(LOCK ${JIXIN_SMALL_LIBC}.lock RELEASE)
  if(failed)
    message(FATAL_ERROR "The C library could not be made (cmake/small/make-libc.sh): "
      "it needs Debian's source archive (deb-src of the host's sources), dpkg-dev and gcc-12-source "
      "(scripts/setup)")
  endif()
endif()

# What the build takes of the glibc compiler's headers: the newest
# libstdc++ and the kernel's (linux/serial.h and what it includes) without
# anything else of glibc's (kernel_headers, a folder of links, searched
# last). The host's compiler (x86-64) keeps them in /usr/include.
if(JIXIN_SYSROOT STREQUAL "/")
  set(headers /usr/include)
  set(target_headers /usr/include/${JIXIN_TRIPLE})
else()
  set(headers /usr/${JIXIN_TRIPLE}/include)
  set(target_headers ${headers})
endif()
file(GLOB cxx_versions LIST_DIRECTORIES true ${headers}/c++/*)
list(GET cxx_versions -1 cxx_headers)
get_filename_component(cxx_version ${cxx_headers} NAME)
if(JIXIN_SYSROOT STREQUAL "/")
  set(cxx_target_headers ${target_headers}/c++/${cxx_version})
else()
  set(cxx_target_headers ${cxx_headers}/${JIXIN_TRIPLE})
endif()
set(kernel_headers ${CMAKE_BINARY_DIR}/musl-kernel-headers)
foreach(dir linux asm asm-generic)
  set(from ${headers}/${dir})
  if(dir STREQUAL "asm")
    set(from ${target_headers}/${dir})
  endif()
  if(NOT EXISTS ${kernel_headers}/${dir})
    file(MAKE_DIRECTORY ${kernel_headers})
    file(CREATE_LINK ${from} ${kernel_headers}/${dir} SYMBOLIC)
  endif()
endforeach()

# No header or library of glibc's: musl's headers, then GCC's own
# (stdarg.h), then the kernel's; for C++, libstdc++'s headers with the shims
# before them. No exceptions (nothing catches one: std::string's throws
# abort) and no RTTI, so that no part of libstdc++'s library is needed.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include OUTPUT_VARIABLE gcc_headers
  OUTPUT_STRIP_TRAILING_WHITESPACE)
string(JOIN " " core_flags ${JIXIN_CORE_FLAGS})
set(c_includes "-isystem ${JIXIN_SMALL_LIBC}/include -isystem ${gcc_headers} -idirafter ${kernel_headers}")
string(APPEND CMAKE_C_FLAGS_INIT " ${core_flags} -nostdinc ${c_includes}")
string(APPEND CMAKE_CXX_FLAGS_INIT " ${core_flags} -nostdinc -isystem ${CMAKE_CURRENT_LIST_DIR}/include \
-isystem ${cxx_headers} -isystem ${cxx_target_headers} -isystem ${cxx_headers}/backward ${c_includes} \
-fno-exceptions -fno-rtti -fno-threadsafe-statics")

# The start files and libraries are named, none of the compiler's own.
# No RELRO: a static musl program has no loader to make it read-only, and
# its page alignment would pad the file (16 KiB of nothing on arm64).
set(libs ${JIXIN_SMALL_LIBC}/lib)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -nostdlib -Wl,-z,norelro ${libs}/crt1.o ${libs}/crti.o")
foreach(language C CXX)
  set(CMAKE_${language}_STANDARD_LIBRARIES
    "-Wl,--start-group ${libs}/libc.a ${libs}/libruntime.a -Wl,--end-group ${libs}/crtn.o" CACHE STRING "" FORCE)
endforeach()
set(JIXIN_LIBC_GLUE ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp)
