// Linked into every musl program. Neither piece is needed once libstdc++ is
// built for musl (a musl C++ cross compiler).
#include <cstdlib>

// Debian's libstdc++.a reads glibc's flag for "only one thread exists" to
// skip atomic operations. 0 makes it always take the atomic path, which is
// always correct.
extern "C" {
char __libc_single_threaded = 0;
}

// The default terminate handler prints an uncaught exception's demangled
// type and pulls in the whole demangler, 40 KiB of a 120 KiB program. The
// programs throw nothing of their own: an uncaught exception (only
// std::bad_alloc is possible) aborts without the message.
namespace __gnu_cxx {
void __verbose_terminate_handler()
{
    std::abort();
}
} // namespace __gnu_cxx
