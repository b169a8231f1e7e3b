// The physical memory of this computer, which bounds the number of parallel
// compilers a build may run.
#pragma once

#include <QtGlobal>

namespace builder::platform {

// The size of the physical memory in bytes, or -1 when it cannot be read.
qint64 physical_memory();

} // namespace builder::platform
