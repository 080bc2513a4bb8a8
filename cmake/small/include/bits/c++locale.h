// Shim: libstdc++'s c++locale.h for glibc names glibc's __locale_t; musl
// calls the same type locale_t.
#include <locale.h>
typedef locale_t __locale_t;
#include_next <bits/c++locale.h>
