// What libstdc++'s library gives the programs, for the small builds, which
// link none (Debian's is built for glibc, and for MIPS hard-float). The
// programs throw and catch nothing: where the library would throw, they
// abort.
#include <cstddef>
#include <cstdlib>
#include <new>

void* operator new(std::size_t size)
{
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        std::abort();
    }
    return memory;
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t /*size*/) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, std::size_t /*size*/) noexcept
{
    std::free(memory);
}

namespace std {
void __throw_length_error(const char* /*what*/)
{
    std::abort();
}

void __throw_logic_error(const char* /*what*/)
{
    std::abort();
}

void __throw_out_of_range_fmt(const char* /*format*/, ...)
{
    std::abort();
}

void __throw_bad_alloc()
{
    std::abort();
}
} // namespace std

// Names this program to __cxa_atexit for its static objects' destructors
// (crtbegin.o's, which is not linked).
extern "C" {
__attribute__((visibility("hidden"))) void* __dso_handle = &__dso_handle;
}
