#include "builder/job.h"

#include "builder/platform/memory.h"

#include <algorithm>
#include <thread>

namespace builder {

int job_count_for(unsigned threads, qint64 memory_bytes)
{
    const qint64 thread_count = threads == 0 ? 1 : qint64(threads);
    // Signed on purpose: below 3 GiB the difference is negative and must
    // give one job, not a huge unsigned count.
    const qint64 by_memory = memory_bytes < 0 ? 4 : ((memory_bytes >> 21) - 1536) / 600;
    if (by_memory <= 0)
        return 1;
    return int(std::min(by_memory, thread_count));
}

int job_count()
{
    return job_count_for(std::thread::hardware_concurrency(), platform::physical_memory());
}

} // namespace builder
