// The play request: the prepared game replaces this process, with its output
// going into the newest of its logs.
#include "app/machine.h"

#include "builder/folders.h"
#include "builder/platform/old_saves.h"
#include "builder/platform/replace_process.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace builder {

namespace {

// Game ids name folders and files under the data root: only lowercase ASCII
// letters and digits, so that no id can lead out of them.
bool is_game_id(const QString &id)
{
    if (id.isEmpty())
        return false;
    for (const QChar c : id) {
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')))
            return false;
    }
    return true;
}

constexpr int oldest_log = 4;

} // namespace

QString log_name(const QString &logs, const QString &id, int n)
{
    if (n == 0)
        return logs + u'/' + id + QStringLiteral(".log");
    return logs + u'/' + id + u'-' + QString::number(n) + QStringLiteral(".log");
}

void rotate_logs(const QString &logs, const QString &id)
{
    QFile::remove(log_name(logs, id, oldest_log));
    // QFile::rename never replaces a file: a generation that could not move
    // on keeps the one behind it where it is.
    for (int n = oldest_log - 1; n >= 0; --n)
        QFile::rename(log_name(logs, id, n), log_name(logs, id, n + 1));
}

bool migrate_saves(const QString &old_saves, const QString &saves)
{
    if (QFileInfo::exists(saves) || !QFileInfo(old_saves).isDir())
        return true;

    const QDir old_dir(old_saves);
    // Files only (links to files copy their targets); hidden ones and hidden
    // folders too; links to folders are not entered.
    QDirIterator it(old_saves, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = saves + u'/' + old_dir.relativeFilePath(file);
        QDir().mkpath(QFileInfo(target).path());
        if (!QFile::copy(file, target))
            return false;
    }
    return QDir().mkpath(saves);
}

int play_game(const QString &id, const QStringList &options)
{
    if (!is_game_id(id)) {
        print_error(QStringLiteral("Unknown game '") + id + QStringLiteral("'."));
        return hatchrun_usage_error;
    }

    const QString executable = game_dir(id) + QStringLiteral("/tossvault-") + id;
    if (!QFileInfo::exists(executable)) {
        print_error(QDir::toNativeSeparators(executable) + QStringLiteral(" is not built yet."));
        return hatchrun_not_built;
    }

    const QString saves = data_root() + QStringLiteral("/saves/") + id;
    const QString old_saves = platform::old_saves_dir(id);
    if (!migrate_saves(old_saves, saves))
        print_error(QStringLiteral("Cannot copy the saves from ")
                    + QDir::toNativeSeparators(old_saves));

    const QStringList arguments =
        QStringList{QStringLiteral("--data"), QDir::toNativeSeparators(saves)} + options;

    const QString logs = data_root() + QStringLiteral("/logs");
    QDir().mkpath(logs);
    rotate_logs(logs, id);
    // A log that cannot be opened costs the log, not the game.
    platform::redirect_output(log_name(logs, id, 0));

    const QString header =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"))
        + QStringLiteral(": ") + (QStringList{executable} + arguments).join(u' ') + u'\n';
    const QByteArray bytes = header.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);

    const QString error = platform::replace_process(executable, arguments);
    print_error(QStringLiteral("Cannot start ") + QDir::toNativeSeparators(executable)
                + QStringLiteral(": ") + error);
    return hatchrun_failed;
}

} // namespace builder
