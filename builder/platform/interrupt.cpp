#include "builder/platform/interrupt.h"

#include <csignal>
#include <signal.h>

namespace builder::platform {

namespace {

// Only one job runs at a time, so one flag serves the whole process.
std::atomic<std::atomic_bool*> target{nullptr};
struct sigaction old_int, old_term;

static_assert(std::atomic<std::atomic_bool*>::is_always_lock_free);
static_assert(std::atomic_bool::is_always_lock_free);

extern "C" void on_signal(int)
{
    if (std::atomic_bool* flag = target.load())
        flag->store(true);
}

} // namespace

CancelOnInterrupt::CancelOnInterrupt(std::atomic_bool* flag)
{
    target.store(flag);
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: the second signal ends the program as usual.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);
}

CancelOnInterrupt::~CancelOnInterrupt()
{
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    target.store(nullptr);
}

} // namespace builder::platform
