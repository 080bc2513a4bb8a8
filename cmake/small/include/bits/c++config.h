// Shim: std::string is instantiated in the programs themselves, as no
// libstdc++ library is linked (the small builds). -1 keeps libstdc++'s
// other explicit instantiations declared, which the programs do not use.
#include_next <bits/c++config.h>
#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE -1
