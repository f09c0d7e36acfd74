#include "platform/thread_sampler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// A real-time signal nobody else in the program uses: the default action of an unhandled one
// would end the process, but it is only sent once the handler is in place.
int sample_signal() { return SIGRTMIN + 4; }

pthread_t s_target{};
std::atomic<bool> s_have_target{false};
sem_t s_done;
void* s_frames[THREAD_SAMPLE_MAX_FRAMES];
std::atomic<int> s_frame_count{0};
// The request the handler answers; a late answer to an abandoned request is told apart by it.
std::atomic<uint32_t> s_request{0};
std::atomic<uint32_t> s_answered{0};

void on_sample_signal(int, siginfo_t*, void*)
{
    const int saved_errno = errno;
    const uint32_t request = s_request.load();
    s_frame_count.store(backtrace(s_frames, THREAD_SAMPLE_MAX_FRAMES));
    s_answered.store(request);
    sem_post(&s_done);
    errno = saved_errno;
}

}  // namespace

void thread_sampler_target_self()
{
    if (s_have_target.load()) {
        return;
    }
    // backtrace() loads the unwinder on its first call, which must not happen inside the handler.
    void* prime[2];
    backtrace(prime, 2);
    sem_init(&s_done, 0, 0);
    struct sigaction sa {};
    sa.sa_sigaction = on_sample_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sample_signal(), &sa, nullptr);
    s_target = pthread_self();
    s_have_target.store(true);
}

int thread_sampler_take(uintptr_t* out, int max, int timeout_ms)
{
    if (!s_have_target.load() || pthread_equal(pthread_self(), s_target) || max <= 0) {
        return 0;
    }
    while (sem_trywait(&s_done) == 0) {
        // Late answers to earlier requests.
    }
    const uint32_t request = s_request.fetch_add(1) + 1;
    if (pthread_kill(s_target, sample_signal()) != 0) {
        return 0;
    }
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += long(timeout_ms % 1000) * 1000000L;
    until.tv_sec += timeout_ms / 1000 + until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    for (;;) {
        if (sem_timedwait(&s_done, &until) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return 0;
        }
        if (s_answered.load() == request) {
            break;
        }
    }
    int n = s_frame_count.load();
    n = n < max ? n : max;
    for (int i = 0; i < n; ++i) {
        out[i] = uintptr_t(s_frames[i]);
    }
    return n;
}

void thread_sampler_describe(uintptr_t addr, SampledFrame* out)
{
    std::memset(out, 0, sizeof *out);
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(addr), &info) == 0) {
        return;
    }
    if (info.dli_fname != nullptr) {
        std::strncpy(out->module, info.dli_fname, sizeof out->module - 1);
        out->module_base = uintptr_t(info.dli_fbase);
    }
    if (info.dli_sname != nullptr) {
        int status = -1;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::strncpy(out->symbol, status == 0 && demangled ? demangled : info.dli_sname, sizeof out->symbol - 1);
        std::free(demangled);
        out->displacement = addr - uintptr_t(info.dli_saddr);
    }
}
