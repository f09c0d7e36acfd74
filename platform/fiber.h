// Host fibers: cooperative native stacks on one thread, switched explicitly.
//
// A thread takes part once it has been converted into a fiber; from then on it can create fibers
// with stacks of their own and switch between them. A switch suspends the running stack exactly
// where it is and resumes the target where it was suspended (or at its start routine).
#pragma once

#include <cstddef>

struct PlatformFiber;

// Turns the calling thread into a fiber. Null when it already is one (fiber_current then names it)
// or when memory runs out.
PlatformFiber* fiber_convert_thread();

// The running fiber of the calling thread; null before the thread was converted.
PlatformFiber* fiber_current();

// A new fiber that runs start(param) on a stack of at least stack_bytes (rounded up to whole
// pages, below it an inaccessible guard page). The start routine must never return: it ends by
// switching away for good. Null when the stack cannot be mapped.
PlatformFiber* fiber_create(size_t stack_bytes, void (*start)(void* param), void* param);

// Suspends the running fiber and resumes `to`. The calling thread must have been converted.
void fiber_switch(PlatformFiber* to);

// Frees a fiber and its stack. Null is ignored; the running fiber and the converted thread are
// never freed.
void fiber_destroy(PlatformFiber* fiber);

// Usable stack size of a created fiber (0 for a converted thread).
size_t fiber_stack_size(const PlatformFiber* fiber);

// Whether address lies on the fiber's own stack (never for a converted thread).
bool fiber_stack_contains(const PlatformFiber* fiber, const void* address);

// Bytes of the fiber's stack from address up to the stack's top, i.e. in use when address is the
// current frame (stacks grow down); 0 when address is not on the fiber's own stack.
size_t fiber_stack_used(const PlatformFiber* fiber, const void* address);
