// Build steps run in process groups of their own, so an interrupt from the
// terminal (Ctrl-C) or a SIGTERM from a launcher reaches only the builder.
// The console front ends turn the first one into a cancel of the running job
// instead of dying and leaving CMake, Ninja and the compilers running.
#pragma once

#include <atomic>

namespace builder::platform {

// While an object of this class lives, SIGINT and SIGTERM set `*flag`; a
// second signal of the same kind takes its default action, so a user can
// still force the program to end. The previous handlers come back with the
// object's destruction.
class CancelOnInterrupt {
public:
    explicit CancelOnInterrupt(std::atomic_bool* flag);
    ~CancelOnInterrupt();
    CancelOnInterrupt(const CancelOnInterrupt&) = delete;
    CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;
};

} // namespace builder::platform
