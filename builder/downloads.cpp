/*
 * Keeps a table of pinned tool archives, downloads one URL into a file while hashing it, and
 * installs archives into the tool cache under a marker that holds their digest. fetch first asks
 * cached() whether the marker matches. If it does not, download_checked streams the archive into a
 * ".part" file and renames it only after the digest matches. The archive is then unpacked into a
 * ".tmp" folder, moved into the tool folder and marked. download_for prefers the replaced table
 * over the pinned one, so replace_download belongs before any other thread starts.
 */
#include "builder/downloads.h"

#include "apk/unpack.h"
#include "apk/zip_reader.h"
#include "builder/folders.h"
#include "builder/remove_tree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <string>

namespace builder {

namespace {

const QString release_host = QStringLiteral("https://github.com");
const QString android_repository = QStringLiteral("https://dl.google.com/android/repository/");
// Sits inside each tool folder and holds the archive's digest; fetch writes it last, and cached()
// accepts a folder only when its content matches the row.
const QString marker_name = QStringLiteral(".tossvault-sha256");

// A server that stalls sends no data, so the flag is also looked at on this
// beat; otherwise a cancel would wait for the server.
constexpr int cancel_poll_ms = 100;

const Download cmake_download{
    QStringLiteral("CMake"),
    release_host + QStringLiteral("/Kitware/CMake/releases/download/v4.5.0/")
        + QStringLiteral("cmake-4.5.0-macos-universal.tar.gz"),
    QStringLiteral("a645d69fd21e521759cc0c64e7c60462d43faf0c7214ac05f75c80f7c5037dde"),
    80'000'000,
    QStringLiteral("cmake"),
};
const Download ninja_download{
    QStringLiteral("Ninja"),
    release_host + QStringLiteral("/ninja-build/ninja/releases/download/v1.13.2/")
        + QStringLiteral("ninja-mac.zip"),
    QStringLiteral("c99048673aa765960a99cf10c6ddb9f1fad506099ff0a0e137ad8960a88f321b"),
    300'000,
    QStringLiteral("ninja"),
};
const Download ndk_download{
    QStringLiteral("Android NDK"),
    android_repository + QStringLiteral("android-ndk-r30-darwin.zip"),
    QStringLiteral("d125634de97b26deb1e1bb1a562f9d839aa5803d1784a1e414485f5ccbe6739f"),
    974'984'488,
    QStringLiteral("android-ndk"),
};
// The folder holds slashes, so several rows share one android-sdk tree; fetch creates the missing
// parents before moving the unpacked folder in.
const Download build_tools_download{
    QStringLiteral("Android build tools"),
    android_repository + QStringLiteral("build-tools_r37_macosx.zip"),
    QStringLiteral("b5b1ac529028a49f11b596b89d9b34252e0f39388ee7dbd16ae3110f1c9c5722"),
    81'933'386,
    QStringLiteral("android-sdk/build-tools/37.0.0"),
};
const Download platform_download{
    QStringLiteral("Android platform"),
    android_repository + QStringLiteral("platform-36_r02.zip"),
    QStringLiteral("37607369a28c5b640b3a7998868d45898ebcb777565a0e85f9acf36f29631d2e"),
    65'878'410,
    QStringLiteral("android-sdk/platforms/android-36"),
};
const Download platform_tools_download{
    QStringLiteral("Android platform tools"),
    android_repository + QStringLiteral("platform-tools_r37.0.1-darwin.zip"),
    QStringLiteral("ee39ad5967e95c2a07f04dbcbde96b1a0c916ba376096db5d2f498b7727a5d1d"),
    16'110'554,
    QStringLiteral("android-sdk/platform-tools"),
};
// fetch names the saved archive after the URL's last segment, here a .tar.gz name, and that name
// also sends it to tar rather than the zip reader.
const Download java_download{
    QStringLiteral("Java"),
    release_host + QStringLiteral("/adoptium/temurin21-binaries/releases/download/jdk-21.0.13%2B9/")
        + QStringLiteral("OpenJDK21U-jdk_x64_mac_hotspot_21.0.13_9.tar.gz"),
    QStringLiteral("9aa1d1c17ae5467a022679e7e0af5c00797d94ac462ed1a46f4db07a8a34a6dd"),
    195'000'000,
    QStringLiteral("jdk"),
};

// Indexed by Tool; the compilers come with the system, not from a download.
const Download* const pinned[] = {
    &cmake_download,
    &ninja_download,
    nullptr,
    nullptr,
    &ndk_download,
    &build_tools_download,
    &platform_download,
    &platform_tools_download,
    &java_download,
};

// Rows that replace_download put in the place of the pinned ones.
const Download* replaced[std::size(pinned)] = {};

std::filesystem::path fs_path(const QString& path)
{
    return std::filesystem::path(path.toUtf8().toStdString());
}

bool unpack_zip(const QString& archive, const QString& folder, QString& message)
{
    apk::ZipReader reader;
    std::string error;
    if (reader.open(fs_path(archive)) && apk::unpack(reader, fs_path(folder), error))
        return true;
    // The reader's error is used whenever unpack left its own message empty, as when opening
    // failed and unpack never ran.
    message = QString::fromUtf8(error.empty() ? reader.error : error);
    return false;
}

bool unpack_tar(const QString& archive, const QString& folder, QString& message)
{
    QProcess tar;
    // The -C folder has to exist already; fetch creates it before calling.
    tar.start(QStringLiteral("tar"), {QStringLiteral("-xf"), archive, QStringLiteral("-C"), folder});
    // A failure to start, a crash or a nonzero exit code all count as failure; waitForFinished(-1)
    // sets no time limit.
    if (tar.waitForFinished(-1) && tar.exitStatus() == QProcess::NormalExit && tar.exitCode() == 0)
        return true;
    // tar's own error output is preferred; when it is silent, as when the program could not start,
    // QProcess's error text is used instead.
    message = QString::fromLocal8Bit(tar.readAllStandardError()).trimmed();
    if (message.isEmpty())
        message = tar.errorString();
    return false;
}

} // namespace

const Download* download_for(Tool tool)
{
    // Any int can be cast to Tool: a negative one wraps to a huge unsigned value, e.g. -1 becomes
    // 4294967295, and fails the same bounds test, giving null.
    const auto index = static_cast<unsigned>(tool);
    if (index >= std::size(pinned))
        return nullptr;
    // The compiler slots hold null in both tables unless replaced, so they yield null.
    return replaced[index] ? replaced[index] : pinned[index];
}

void replace_download(Tool tool, const Download* replacement)
{
    const auto index = static_cast<unsigned>(tool);
    // Out-of-range tools are ignored.
    if (index < std::size(pinned))
        replaced[index] = replacement;
}

QString tool_dir(const Download& d)
{
    return cache_dir() + QStringLiteral("/tools/") + d.folder;
}

QString cached(const Download& d)
{
    const QString folder = tool_dir(d);
    QFile marker(folder + QLatin1Char('/') + marker_name);
    if (!marker.open(QIODevice::ReadOnly))
        return {};
    // Trimming lets a trailing newline still match; a missing or unreadable marker means the
    // install never finished.
    if (QString::fromLatin1(marker.readAll()).trimmed() != d.sha256)
        return {};
    return folder;
}

bool download_checked(const QString& url, const QString& sha256, qint64 size,
                      const QString& name, const QString& dest, const FetchContext& ctx,
                      QString& error)
{
    if (ctx.status)
        ctx.status(QStringLiteral("Downloading ") + url);

    // Writing beside dest and renaming at the end keeps dest from ever holding a partial or
    // unverified file.
    const QString part = dest + QStringLiteral(".part");
    QFile file(part);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = QStringLiteral("Cannot write ") + part;
        return false;
    }

    QCryptographicHash digest(QCryptographicHash::Sha256);
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    // Redirects are followed, except from HTTPS down to HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("tossvault-builder"));
    QNetworkReply* reply = manager.get(request); // owned by the manager

    qint64 received = 0;
    bool write_failed = false;
    // A null cancel pointer means the download cannot be cancelled.
    const auto cancelled = [&ctx] { return ctx.cancel && ctx.cancel->load(); };
    // Every arrival is hashed and counted, but writing stops after the first short write; the
    // abort that follows ends the loop.
    const auto take = [&] {
        if (!reply->isOpen()) // closed by an abort
            return;
        const QByteArray data = reply->readAll();
        digest.addData(data);
        received += data.size();
        if (!write_failed && file.write(data) < data.size())
            write_failed = true;
    };

    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        take();
        if (write_failed) {
            reply->abort();
            return;
        }
        if (ctx.progress) {
            qint64 total = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
            // Without a Content-Length, the row's expected size stands in as the total, so
            // received may exceed it.
            if (total <= 0)
                total = size;
            ctx.progress(received, total);
        }
        if (cancelled())
            reply->abort();
    });
    // finished also fires after an abort, so every way out of the transfer quits the loop.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer cancel_poll;
    cancel_poll.setInterval(cancel_poll_ms);
    QObject::connect(&cancel_poll, &QTimer::timeout, &loop, [&] {
        if (cancelled() && reply->isRunning())
            reply->abort();
    });
    cancel_poll.start();
    // exec runs only while the reply is unfinished, since a finished reply has nothing left to
    // quit the loop.
    if (!reply->isFinished())
        loop.exec();
    cancel_poll.stop();

    // Drains bytes that arrived after the last readyRead, so the digest and the file cover the
    // whole body.
    take();
    // The last bytes may sit in the file's buffer: only a successful flush and
    // close put them on the disk.
    if (!write_failed && !file.flush())
        write_failed = true;
    file.close();
    if (file.error() != QFileDevice::NoError)
        write_failed = true;
    const QNetworkReply::NetworkError network_error = reply->error();
    const QString network_text = reply->errorString();

    // Cancel is tested first: a cancelled transfer ends with an abort error that would otherwise
    // be reported as a network failure.
    if (cancelled()) {
        QFile::remove(part);
        error = QStringLiteral("Cancelled");
        return false;
    }
    if (write_failed || network_error != QNetworkReply::NoError) {
        QFile::remove(part);
        // A write failure wins over the network error, because the abort it triggered sets one.
        error = write_failed
            ? QStringLiteral("Cannot write ") + part + QStringLiteral(" (disk full?)")
            : QStringLiteral("Download of ") + name + QStringLiteral(" failed: ") + network_text;
        return false;
    }
    // An empty sha256 skips the check; toHex gives lowercase, matching the rows' digests.
    if (!sha256.isEmpty() && QString::fromLatin1(digest.result().toHex()) != sha256) {
        QFile::remove(part);
        error = QStringLiteral("The download of ") + name
            + QStringLiteral(" is not the expected file (SHA-256 differs). Try again later.");
        return false;
    }
    // QFile::rename does not replace an existing file, so a file there, or a dangling link that
    // exists() misses, is removed first.
    if (QFileInfo::exists(dest) || QFileInfo(dest).isSymLink())
        QFile::remove(dest);
    if (!QFile::rename(part, dest)) {
        QFile::remove(part);
        error = QStringLiteral("Cannot move the download of ") + name + QStringLiteral(" to ") + dest;
        return false;
    }
    return true;
}

QString fetch(const Download& d, const FetchContext& ctx, QString& error)
{
    if (const QString folder = cached(d); !folder.isEmpty())
        return folder;

    const QString downloads = cache_dir() + QStringLiteral("/downloads");
    QDir().mkpath(downloads);
    // The archive is named after the URL's last path segment, below the cache's downloads folder.
    const QString archive = downloads + QLatin1Char('/') + QUrl(d.url, QUrl::TolerantMode).fileName();
    if (!download_checked(d.url, d.sha256, d.size, d.name, archive, ctx, error))
        return {};

    if (ctx.status)
        ctx.status(QStringLiteral("Unpacking ") + d.name);

    const QString target = tool_dir(d);
    const QString tmp = target + QStringLiteral(".tmp");
    // Both go first: the rename below needs an absent target, and removing the old install removes
    // its marker too, so an interrupted install leaves nothing that cached() accepts.
    remove_tree(tmp);
    remove_tree(target);
    QDir().mkpath(tmp);

    QString message;
    // Any name not ending in .zip goes to tar, e.g. the CMake and Java .tar.gz rows.
    const bool unpacked = archive.endsWith(QStringLiteral(".zip"))
        ? unpack_zip(archive, tmp, message)
        : unpack_tar(archive, tmp, message);
    if (!unpacked) {
        error = QStringLiteral("Cannot unpack ") + d.name + QStringLiteral(": ") + message;
        return {};
    }

    // Creates the target's parents, e.g. android-sdk/build-tools for the build tools row, since
    // the rename does not.
    QDir().mkpath(QFileInfo(target).absolutePath());

    // Archives commonly wrap everything in one versioned folder; the tool
    // folder is that folder's content. Only a real folder is lifted: a link
    // moved into the tool folder's place would point the marker and the
    // tool's users wherever the archive chose.
    QString source = tmp;
    const QFileInfoList top = QDir(tmp).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // E.g. an archive holding only one folder with bin inside installs bin directly below the tool
    // folder; two top entries, or a lone file, move the whole tmp folder instead.
    if (top.size() == 1 && top.first().isDir() && !top.first().isSymLink())
        source = top.first().filePath();

    if (!QDir().rename(source, target)) {
        error = QStringLiteral("Cannot move ") + d.name + QStringLiteral(" into ") + target;
        return {};
    }

    // When an inner folder was lifted, tmp remains as an empty shell; when tmp itself was moved,
    // this finds nothing. The archive goes too, since the marker now stands for it.
    remove_tree(tmp);
    QFile::remove(archive);
    // If the marker cannot be written, the tree is still returned, but the next fetch finds no
    // marker and downloads again.
    QFile marker(target + QLatin1Char('/') + marker_name);
    if (marker.open(QIODevice::WriteOnly | QIODevice::Truncate))
        marker.write(d.sha256.toLatin1());
    return target;
}

} // namespace builder
