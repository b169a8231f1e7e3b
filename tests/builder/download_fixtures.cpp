/*
 * Builds archive fixtures by running make_archive.py under python3, passing each output path
 * followed by its member list as compact JSON, and reports success as a bool; also gives the
 * SHA-256 hex digest of bytes.
 */
#include "download_fixtures.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>

namespace fixtures {

namespace {

bool run_maker(QStringList args)
{
    args.prepend(QStringLiteral(TOSSVAULT_REPO_DIR "/tests/fixtures/make_archive.py"));
    QProcess python;
    python.setProcessChannelMode(QProcess::MergedChannels);
    python.start(QStringLiteral("python3"), args);
    // A run that takes over 60 seconds, crashes or exits nonzero counts as failed; merged channels
    // put the script's stdout and stderr together in the warning.
    if (!python.waitForFinished(60'000) || python.exitStatus() != QProcess::NormalExit
        || python.exitCode() != 0) {
        qWarning().noquote() << "make_archive.py failed:" << python.readAll() << python.errorString();
        return false;
    }
    return true;
}

QString compact(const QJsonArray& members)
{
    return QString::fromUtf8(QJsonDocument(members).toJson(QJsonDocument::Compact));
}

} // namespace

bool make_archive(const QString& out, const QJsonArray& members, bool as_tar)
{
    // The parent folder is created first because the script is only handed the path.
    QDir().mkpath(QFileInfo(out).absolutePath());
    QStringList args{out, compact(members)};
    if (as_tar)
        args.append(QStringLiteral("--tar"));
    return run_maker(args);
}

bool make_archives(const QList<QPair<QString, QJsonArray>>& archives)
{
    QStringList args;
    for (const auto& [out, members] : archives) {
        QDir().mkpath(QFileInfo(out).absolutePath());
        args << out << compact(members);
    }
    return run_maker(args);
}

QString sha256_hex(const QByteArray& bytes)
{
    // toHex gives lowercase hex digits.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace fixtures
