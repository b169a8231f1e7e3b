// What the tests read about other processes in /proc.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <signal.h>

// Whether the process is already ending: gone, a zombie, exiting, or with a
// signal pending that ends it. A killed process may take a moment to go on a
// busy machine; one that was never stopped is none of these.
inline bool on_its_way_out(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    // "pid (comm) state ppid pgrp session tty_nr tpgid flags ...", and comm
    // may hold blanks.
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (close < 0 || fields.size() < 7)
        return true;
    constexpr quint64 exiting = 0x4;  // PF_EXITING
    if (fields[0] == "Z" || fields[0] == "X" || (fields[6].toULongLong() & exiting))
        return true;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    const quint64 ending = (quint64(1) << (SIGKILL - 1)) | (quint64(1) << (SIGTERM - 1))
        | (quint64(1) << (SIGINT - 1));
    for (const QByteArray& entry : status.readAll().split('\n')) {
        // Signals for this thread, and for the whole process.
        if ((entry.startsWith("SigPnd:") || entry.startsWith("ShdPnd:"))
            && (entry.mid(7).trimmed().toULongLong(nullptr, 16) & ending))
            return true;
    }
    return false;
}
