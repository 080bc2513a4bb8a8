# What a musl build takes of the glibc cross compiler's headers: the
# newest libstdc++ (cxx_headers) and the kernel's (linux/serial.h and what
# it includes) without anything else of glibc's (kernel_headers, a folder
# of links, searched last). Set before including: JIXIN_TRIPLE.
file(GLOB cxx_headers LIST_DIRECTORIES true /usr/${JIXIN_TRIPLE}/include/c++/*)
list(GET cxx_headers -1 cxx_headers)
set(kernel_headers ${CMAKE_BINARY_DIR}/musl-kernel-headers)
foreach(dir linux asm asm-generic)
  if(NOT EXISTS ${kernel_headers}/${dir})
    file(MAKE_DIRECTORY ${kernel_headers})
    file(CREATE_LINK /usr/${JIXIN_TRIPLE}/include/${dir} ${kernel_headers}/${dir} SYMBOLIC)
  endif()
endforeach()
