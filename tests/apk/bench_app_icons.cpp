// Times apk::app_icons on each APK named on the command line and prints the
// process's peak resident memory. A measuring aid run by hand, not a test:
//
//     bench_app_icons APK...

#include "apk/app_icons.h"
#include "apk/zip_reader.h"

#include <chrono>
#include <cstdio>
#include <new>

#include <sys/resource.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_app_icons APK...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        apk::ZipReader reader;
        if (!reader.open(argv[i])) {
            std::fprintf(stderr, "%s\n", reader.error.c_str());
            status = 1;
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        const auto seconds = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        try {
            const auto icons = apk::app_icons(reader);
            std::printf("%s: %zu icons in %.3f s\n", argv[i], icons.size(), seconds());
        } catch (const std::bad_alloc &) {
            std::printf("%s: out of memory after %.3f s\n", argv[i], seconds());
            status = 1;
        }
        std::fflush(stdout);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory: %ld KiB\n", usage.ru_maxrss);
    return status;
}
