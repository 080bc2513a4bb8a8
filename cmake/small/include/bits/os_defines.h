// Shim: libstdc++'s os_defines.h for glibc tests __GLIBC_PREREQ, which musl
// does not define. Defined here for that header only and removed again.
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#define JIXIN_MUSL_DEFINED_GLIBC_PREREQ
#endif
#include_next <bits/os_defines.h>
#ifdef JIXIN_MUSL_DEFINED_GLIBC_PREREQ
#undef __GLIBC_PREREQ
#undef JIXIN_MUSL_DEFINED_GLIBC_PREREQ
#endif
