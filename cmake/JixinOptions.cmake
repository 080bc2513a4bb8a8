# Warnings, sanitizers and link mode shared by every target.

add_compile_options(-Wall -Wextra -Wpedantic -Werror)
# Lets the linker drop whatever the programs do not use, which matters most
# when the C++ runtime is linked in.
add_compile_options(-ffunction-sections -fdata-sections)

option(JIXIN_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(JIXIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# How the two programs are linked. A board's root file system often lacks a
# C++ runtime, and loading shared libraries costs more memory and CPU than
# the programs themselves (figures in bench/results.md): fully static is the
# default, and runs on any ARM Linux whatever its C library.
#   dynamic        - shared C and C++ runtimes
#   static-runtime - C++ runtime linked in, shared C library
#   static         - fully static, no shared libraries at all
set(JIXIN_LINK "static" CACHE STRING "How the programs are linked: dynamic, static-runtime or static")
set_property(CACHE JIXIN_LINK PROPERTY STRINGS dynamic static-runtime static)
if(NOT JIXIN_LINK MATCHES "^(dynamic|static-runtime|static)$")
  message(FATAL_ERROR "JIXIN_LINK must be dynamic, static-runtime or static, not '${JIXIN_LINK}'")
endif()
if(JIXIN_LIBC STREQUAL "musl" AND NOT JIXIN_LINK STREQUAL "static")
  message(FATAL_ERROR "Programs on musl are fully static: use JIXIN_LINK=static")
endif()
if(JIXIN_SANITIZE AND JIXIN_LINK STREQUAL "static")
  message(FATAL_ERROR "The sanitizers need the shared C library: use JIXIN_LINK=dynamic or static-runtime")
endif()

# Applies the chosen link mode to a program target.
function(jixin_link_mode target)
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(JIXIN_LINK STREQUAL "static-runtime")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  elseif(JIXIN_LINK STREQUAL "static")
    target_link_options(${target} PRIVATE -static)
  endif()
  # What a C library other than glibc needs from us (set by its toolchain file).
  if(JIXIN_LIBC_GLUE)
    target_sources(${target} PRIVATE ${JIXIN_LIBC_GLUE})
  endif()
endfunction()
