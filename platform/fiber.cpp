/*
 * Cooperative fibers on top of ucontext: each created fiber has its own mapped stack, and control
 * moves only through fiber_switch. A thread has to be converted first, so that t_current names a
 * record its own context can be saved into. The first switch to a created fiber enters
 * fiber_trampoline; later ones resume it where it last switched away.
 */
#include "platform/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

struct PlatformFiber {
    ucontext_t context;
    void* mapping = nullptr;      // stack plus guard page; null for a converted thread
    size_t mapping_bytes = 0;
    char* stack_lo = nullptr;
    size_t stack_bytes = 0;
    void (*start)(void*) = nullptr;
    void* param = nullptr;
};

namespace {

thread_local PlatformFiber* t_current = nullptr;

size_t page_bytes()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

// makecontext passes only int arguments, so the fiber pointer travels in two halves.
void fiber_trampoline(unsigned hi, unsigned lo)
{
    // The address 0x7f1234567890 arrives as hi 0x7f12 and lo 0x34567890.
    auto* fiber = reinterpret_cast<PlatformFiber*>((static_cast<uintptr_t>(hi) << 32) | lo);
    fiber->start(fiber->param);
    // Returning would end the thread on the platforms fibers come from; here it has nowhere to go.
    std::fputs("kestravin: fiber start routine returned\n", stderr);
    std::abort();
}

}  // namespace

PlatformFiber* fiber_convert_thread()
{
    if (t_current) {
        return nullptr;
    }
    // The context stays empty until the first switch away saves the thread into it, and the null
    // mapping marks the fiber as converted.
    auto* fiber = new (std::nothrow) PlatformFiber{};
    if (!fiber) {
        return nullptr;
    }
    t_current = fiber;
    return fiber;
}

PlatformFiber* fiber_current() { return t_current; }

PlatformFiber* fiber_create(size_t stack_bytes, void (*start)(void*), void* param)
{
    if (!start) {
        return nullptr;
    }
    const size_t page = page_bytes();
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. Zero stays zero, and a
    // size so large that the sum wraps also ends as zero; both are refused below.
    const size_t stack = (stack_bytes + page - 1) / page * page;
    if (stack == 0) {
        return nullptr;
    }
    auto* fiber = new (std::nothrow) PlatformFiber{};
    if (!fiber) {
        return nullptr;
    }
    const size_t bytes = stack + page;
    void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        delete fiber;
        return nullptr;
    }
    // Stacks grow down: an overflow runs into the guard page and faults instead of corrupting.
    if (mprotect(mapping, page, PROT_NONE) != 0 || getcontext(&fiber->context) != 0) {
        munmap(mapping, bytes);
        delete fiber;
        return nullptr;
    }
    fiber->mapping = mapping;
    fiber->mapping_bytes = bytes;
    // The guard is the lowest page, so the usable stack starts one page above the mapping.
    fiber->stack_lo = static_cast<char*>(mapping) + page;
    fiber->stack_bytes = stack;
    fiber->start = start;
    fiber->param = param;
    fiber->context.uc_stack.ss_sp = fiber->stack_lo;
    fiber->context.uc_stack.ss_size = stack;
    fiber->context.uc_link = nullptr;
    const auto bits = reinterpret_cast<uintptr_t>(fiber);
    // makecontext needs a context already filled by getcontext and with its stack set, so this
    // comes last.
    makecontext(&fiber->context, reinterpret_cast<void (*)()>(fiber_trampoline), 2,
                static_cast<unsigned>(bits >> 32), static_cast<unsigned>(bits & 0xFFFFFFFFu));
    return fiber;
}

void fiber_switch(PlatformFiber* to)
{
    PlatformFiber* from = t_current;
    if (!from || !to) {
        std::fputs("kestravin: fiber switch without a converted thread or target\n", stderr);
        std::abort();
    }
    if (from == to) {
        return;
    }
    // Set before the swap, because the target must see itself as current as soon as it runs; a
    // line after swapcontext would wait until something switched back here.
    t_current = to;
    swapcontext(&from->context, &to->context);
}

void fiber_destroy(PlatformFiber* fiber)
{
    // Unmapping the current fiber would remove the stack this call runs on. A converted thread has
    // no mapping to release and is left alone.
    if (!fiber || fiber == t_current || !fiber->mapping) {
        return;
    }
    munmap(fiber->mapping, fiber->mapping_bytes);
    delete fiber;
}

size_t fiber_stack_size(const PlatformFiber* fiber) { return fiber ? fiber->stack_bytes : 0; }

bool fiber_stack_contains(const PlatformFiber* fiber, const void* address)
{
    if (!fiber || !fiber->mapping) {
        return false;
    }
    const auto* p = static_cast<const char*>(address);
    return p >= fiber->stack_lo && p < fiber->stack_lo + fiber->stack_bytes;
}

size_t fiber_stack_used(const PlatformFiber* fiber, const void* address)
{
    if (!fiber_stack_contains(fiber, address)) {
        return 0;
    }
    // Measured from the top, since the stack grows down: with stack_lo 0x1000 and 8192 bytes the
    // top is 0x3000, so address 0x2f00 gives 256.
    return static_cast<size_t>(fiber->stack_lo + fiber->stack_bytes - static_cast<const char*>(address));
}
