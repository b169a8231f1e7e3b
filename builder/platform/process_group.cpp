/*
 * Starts a child as the leader of its own process group and later stops the whole group. The group
 * id equals the leader's pid, so end_group sends SIGTERM to the negated pid. It then polls
 * group_alive, which scans /proc for any live member with that group id, and sends SIGKILL to
 * whatever remains after the grace period.
 */
#include "builder/platform/process_group.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <signal.h>
#include <unistd.h>

namespace builder::platform {

void start_in_own_group(QProcess& process)
{
    // This runs in the child between fork and exec; setpgid(0, 0) makes the child's own pid its
    // group id.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
}

bool group_alive(qint64 group)
{
    if (group <= 0)
        return false;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid pgrp ...": comm may hold blanks and
        // parentheses, so read from the last ")".
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 3)
            continue;
        // Counting from the field after the command name, fields[0] is the state and fields[2] the
        // group id. The zombie and dead states do not count as alive.
        if (fields[2].toLongLong() == group && fields[0] != "Z" && fields[0] != "X")
            return true;
    }
    return false;
}

void end_group(QProcess& process, int grace_ms)
{
    const qint64 leader = process.processId();
    // Without a pid there is no group to signal, so only the process itself is killed.
    if (leader <= 0) {
        process.kill();
        process.waitForFinished(-1);
        return;
    }
    ::kill(-pid_t(leader), SIGTERM);
    const QDeadlineTimer deadline(grace_ms);
    while (!deadline.hasExpired()) {
        if (process.state() != QProcess::NotRunning)
            process.waitForFinished(20);
        else
            QThread::msleep(20);
        // The loop stops early only once the leader has ended and no other member of its group
        // remains.
        if (process.state() == QProcess::NotRunning && !group_alive(leader))
            break;
    }
    // A group that still has members keeps its id reserved, so this cannot
    // reach an unrelated process.
    if (group_alive(leader))
        ::kill(-pid_t(leader), SIGKILL);
    process.waitForFinished(-1);
}

} // namespace builder::platform
