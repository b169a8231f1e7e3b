// Build steps run in a process group of their own. CMake starts Ninja and
// Ninja the compilers; ending only the direct child would leave them running
// on into the next build.
#pragma once

#include <QtGlobal>

class QProcess;

namespace builder::platform {

// Makes `process` start as the leader of a new process group. Call before
// QProcess::start.
void start_in_own_group(QProcess& process);

// Ends the group led by the started `process`: asks every member to stop
// (Ninja passes that on to the compilers it runs in groups of their own),
// kills what is left after `grace_ms` and waits for `process` to end.
void end_group(QProcess& process, int grace_ms = 400);

// Whether a process of the group `group` is still running (zombies, which
// only wait to be reaped, do not count).
bool group_alive(qint64 group);

} // namespace builder::platform
