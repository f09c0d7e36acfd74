/*
 * Routes fatal signals to a caller's handler and keeps in file statics the facts that handler may
 * ask for. The first installation fills those statics before its first sigaction call, and the
 * getters afterwards only read them. Signal actions belong to the whole process but an alternate
 * stack belongs to one thread, so each further thread has to prepare itself.
 */
#include "platform/crash_signals.h"

#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

// Large enough for the report's formatting frames; the report's buffers are static.
constexpr size_t kAltStackBytes = 256 * 1024;
alignas(16) char s_main_alt_stack[kAltStackBytes];

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<bool> s_installed{false};
pthread_t s_main_thread{};
uintptr_t s_stack_lo = 0;
uintptr_t s_stack_hi = 0;
CrashImage s_image{};

int find_own_image(dl_phdr_info* info, size_t, void* data)
{
    // The first object listed is the program itself.
    auto* image = static_cast<CrashImage*>(data);
    // The segment addresses below stay relative to this base: with base 0x5000 and text_lo 0x1000,
    // the code starts at 0x6000.
    image->base = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            image->text_lo = ph.p_vaddr;
            image->text_hi = ph.p_vaddr + ph.p_memsz;
            break;
        }
    }
    // A non-zero return stops dl_iterate_phdr, so the shared libraries listed next cannot
    // overwrite the entry.
    return 1;
}

void give_alt_stack(void* memory, size_t size)
{
    stack_t ss{};
    ss.ss_sp = memory;
    ss.ss_size = size;
    ss.ss_flags = 0;
    sigaltstack(&ss, nullptr);
}

}  // namespace

void crash_signals_prepare_thread()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return;  // already has one (the sanitizers give threads their own)
    }
    void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) {
        give_alt_stack(memory, kAltStackBytes);
    }
}

void crash_signals_install(CrashSignalHandler handler)
{
    if (!s_installed.exchange(true)) {
        s_main_thread = pthread_self();
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
                s_stack_lo = uintptr_t(addr);
                // pthread_attr_getstack gives the lowest address, so adding the size gives one
                // past the highest.
                s_stack_hi = uintptr_t(addr) + size;
            }
            pthread_attr_destroy(&attr);
        }
        dl_iterate_phdr(find_own_image, &s_image);
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) {
            give_alt_stack(s_main_alt_stack, sizeof s_main_alt_stack);
        }
    }
    struct sigaction sa {};
    sa.sa_sigaction = handler;
    // SA_ONSTACK makes the kernel switch stacks; without it a stack overflow would leave the
    // handler no room to run.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) {
        sigaction(sig, &sa, nullptr);
    }
}

void crash_signals_restore_default(int sig)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // A signal is blocked while its own handler runs, so without this a raise from there would
    // stay pending instead of ending the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void crash_signals_reraise(int sig)
{
    crash_signals_restore_default(sig);
    raise(sig);
    // A signal whose default is to go on (it cannot be one of ours) still ends the process.
    _exit(128 + sig);
}

CrashImage crash_signals_image() { return s_image; }

void crash_signals_main_stack(uintptr_t* lo, uintptr_t* hi)
{
    *lo = s_stack_lo;
    *hi = s_stack_hi;
}

int crash_signals_on_main_thread()
{
    // The flag is tested first because s_main_thread means nothing until installation.
    return s_installed.load() && pthread_equal(pthread_self(), s_main_thread) ? 1 : 0;
}

long crash_signals_thread_id() { return long(syscall(SYS_gettid)); }
