/*
 * Gives the physical memory size as sysconf's page count times page size, and falls back to the
 * MemTotal line of /proc/meminfo when either value is missing.
 */
#include "builder/platform/memory.h"

#include <QFile>
#include <QRegularExpression>

#include <unistd.h>

namespace builder::platform {

namespace {

qint64 from_meminfo()
{
    QFile file(QStringLiteral("/proc/meminfo"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // MultilineOption lets ^ match at the start of any line, not only the first.
    static const QRegularExpression total(QStringLiteral("^MemTotal:\\s*(\\d+)\\s*kB"),
                                          QRegularExpression::MultilineOption);
    const auto match = total.match(QString::fromLatin1(file.readAll()));
    if (!match.hasMatch())
        return -1;
    bool ok = false;
    const qint64 kib = match.captured(1).toLongLong(&ok);
    // The value is in kibibytes, so 16384 kB becomes 16777216 bytes.
    return ok ? kib * 1024 : -1;
}

} // namespace

qint64 physical_memory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0)
        return qint64(pages) * qint64(page_size);
    return from_meminfo();
}

} // namespace builder::platform
