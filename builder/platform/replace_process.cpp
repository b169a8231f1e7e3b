#include "builder/platform/replace_process.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace builder::platform {

bool redirect_output(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // What the streams hold so far was meant for the old destination.
    std::fflush(nullptr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // Started with a standard stream closed, the open may have handed out
    // that very descriptor: it is now the log and must stay open, also across
    // the exec. dup2 onto itself leaves its close-on-exec flag set.
    if (fd == STDOUT_FILENO || fd == STDERR_FILENO)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::close(fd);
    return true;
}

QString replace_process(const QString &program, const QStringList &arguments)
{
    QList<QByteArray> bytes;
    bytes.reserve(arguments.size() + 1);
    bytes.append(QFile::encodeName(program));
    for (const QString &argument : arguments)
        bytes.append(argument.toLocal8Bit());

    std::vector<char *> argv;
    argv.reserve(size_t(bytes.size()) + 1);
    for (QByteArray &argument : bytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::fflush(nullptr);
    ::execv(bytes.first().constData(), argv.data());
    const int error = errno;
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace builder::platform
