/*
 * Tests the builder's download code against local HTTP and HTTPS servers: the pinned tool table,
 * tool folder paths, the cache marker check, download_checked's verified transfer with its failure
 * and cancel paths, and fetch, which downloads, unpacks and installs an archive. initTestCase
 * makes a certificate, has this process accept it, and starts both servers once for the whole run.
 * init gives every case a fresh temporary cache through set_cache_dir, so expected paths are built
 * from cache->path(). Each case serves its bytes on a path no other case uses, records status and
 * progress through a Recorder context, then checks the result, the error text and what is left on
 * disk.
 */
#include "builder/downloads.h"
#include "builder/folders.h"

#include "download_fixtures.h"
#include "fetch_recorder.h"
#include "http_server.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

using builder::Download;
using builder::Tool;
using fixtures::Recorder;
using fixtures::read_file;
using fixtures::sha256_hex;
using fixtures::write_file;

namespace {

// Describes one regular-file member for fixtures::make_archive: a name, text contents and a mode;
// fetch_layout checks that 0755 reaches the disk as an owner-executable file.
QJsonObject file_member(const QString& name, const QString& data = QStringLiteral("data"), int mode = 0644)
{
    return QJsonObject{{"name", name}, {"data", data}, {"mode", mode}};
}

// A member with only a name; callers end the name with "/" to describe a folder entry.
QJsonObject folder_member(const QString& name)
{
    return QJsonObject{{"name", name}};
}

// A member whose "link" key makes it a symbolic link to `target`, used to test links at the top of
// an archive and links pointing out of the tool folder.
QJsonObject link_member(const QString& name, const QString& target)
{
    return QJsonObject{{"name", name}, {"link", target}};
}

// Everything below `folder`, folders with a trailing "/", sorted; links are
// listed, not entered.
QStringList listing(const QString& folder)
{
    QStringList names;
    // Hidden and System are needed so the dot-named marker file and links whose target does not
    // exist are listed; Subdirectories walks the whole tree.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        QString name = base.relativeFilePath(info.filePath());
        // A link to a folder also reports isDir, so the isSymLink test keeps such links without a
        // trailing slash, as the expected listings write them.
        if (info.isDir() && !info.isSymLink())
            name += QLatin1Char('/');
        names.append(name);
    }
    // The iterator's order is not fixed, so sorting lets tests compare whole lists.
    names.sort();
    return names;
}

// Sets the flag from another thread, as the window does, once `ready`
// holds; gives up when the code under test has returned.
class CancelWhen {
public:
    // The thread polls `ready` every 10 ms and stores true into `flag` only if `ready` held before
    // the destructor set done_; `flag` is captured by reference and must outlive this object.
    CancelWhen(std::atomic<bool>& flag, std::function<bool()> ready)
        : thread_([this, &flag, ready = std::move(ready)] {
              while (!done_.load() && !ready())
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              if (!done_.load())
                  flag.store(true);
          })
    {
    }
    ~CancelWhen()
    {
        // Setting done_ ends the polling loop, so join returns even when `ready` never becomes
        // true.
        done_.store(true);
        thread_.join();
    }

private:
    // Declared before thread_, so it is initialised before the thread starts and reads it.
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

// Makes a stalled route answer, and drops the stalled connections, when the
// code under test has not returned in time, so a missed cancel fails the test
// instead of hanging it (the network layer sends the request again).
class Watchdog {
public:
    // Polls every 20 ms until `limit` passes; if done_ is still false then, the route at `path` is
    // replaced by an ordinary answer with body "late" and open connections are dropped, so a
    // retried request completes.
    Watchdog(HttpServer& server, const QByteArray& path, std::chrono::milliseconds limit)
        : thread_([this, &server, path, limit] {
              const auto end = std::chrono::steady_clock::now() + limit;
              while (!done_.load() && std::chrono::steady_clock::now() < end)
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              if (!done_.load()) {
                  Route answer;
                  answer.body = "late";
                  server.set_route(path, answer);
                  server.drop_connections();
              }
          })
    {
    }
    ~Watchdog()
    {
        // Stops the wait early once the code under test has returned, so a passing case never
        // waits out the full limit.
        done_.store(true);
        thread_.join();
    }

private:
    // Declared before thread_ for the same reason as in CancelWhen: the thread reads it at once.
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

// The same text as the sha256 of the "cmake" row in pinned_table_data; cached_marker uses it as
// the expected digest in every row.
const QString digest_a = QStringLiteral("a645d69fd21e521759cc0c64e7c60462d43faf0c7214ac05f75c80f7c5037dde");

} // namespace

// Private slots run as test cases in declaration order; Qt calls init before each one and
// initTestCase and cleanupTestCase once around them all.
class TestDownloads : public QObject {
    Q_OBJECT

    QTemporaryDir cert_dir;
    // Filled by make_certificate in initTestCase and handed to the HTTPS server.
    TestCertificate certificate;
    std::unique_ptr<HttpServer> https;
    std::unique_ptr<HttpServer> http;
    // Replaced in each init, which deletes the previous case's temporary cache folder and
    // everything in it.
    std::unique_ptr<QTemporaryDir> cache;
    // Only ever increases, so every path made by unique_path is new within the run.
    int serial = 0;

    // A fresh path on the servers, so routes of one case never serve another.
    QByteArray unique_path(const QString& file)
    {
        // For example, with serial at 2, unique_path("f") makes serial 3 and returns "/c3/f".
        return "/c" + QByteArray::number(++serial) + '/' + file.toUtf8();
    }

    // Registers `body` at a fresh path on `server` and returns the full URL; with send_length
    // false the route omits the length, which download_verified shows by the progress total
    // falling back to the caller's value.
    QString serve(HttpServer& server, const QString& file, const QByteArray& body,
                  bool send_length = true)
    {
        const QByteArray path = unique_path(file);
        Route route;
        route.body = body;
        route.send_length = send_length;
        server.set_route(path, route);
        return server.url(QString::fromUtf8(path));
    }

    // A Download row for an archive made from `members` and served over HTTPS.
    Download serve_archive(const QString& file, const QJsonArray& members, bool as_tar = false,
                           const QString& folder = QStringLiteral("tool"))
    {
        // The name takes serial before serve increments it, so two archives made in one case with
        // the same file name would share a path.
        const QString archive = cert_dir.path() + QStringLiteral("/made/") + QString::number(serial)
            + QLatin1Char('-') + file;
        // On failure the row is left default, with an empty url, which fetch_layout checks before
        // going on.
        if (!fixtures::make_archive(archive, members, as_tar))
            return {};
        const QByteArray bytes = read_file(archive);
        Download d;
        d.name = QStringLiteral("Tool");
        d.url = serve(*https, file, bytes);
        // Digest and size are taken from the bytes actually served, so the row always matches the
        // download unless a test changes it afterwards.
        d.sha256 = sha256_hex(bytes);
        d.size = bytes.size();
        d.folder = folder;
        return d;
    }

    // The folder fetch keeps its downloaded archives in; several tests check it is empty once
    // fetch has returned.
    QString downloads_dir() const { return builder::cache_dir() + QStringLiteral("/downloads"); }

private slots:
    void initTestCase()
    {
        QVERIFY(cert_dir.isValid());
        QString error;
        QVERIFY2(make_certificate(cert_dir.path(), certificate, error), qPrintable(error));
        // Lets this process accept the local HTTPS server's certificate; without it every HTTPS
        // case would fail in the handshake.
        trust_in_this_process(certificate.certificate);
        // Only the HTTPS server gets the certificate; the plain server is the target of the
        // insecure-redirect case and the "http" row of download_verified.
        https = std::make_unique<HttpServer>(&certificate);
        http = std::make_unique<HttpServer>();
        QVERIFY(https->start());
        QVERIFY(http->start());
    }

    void cleanupTestCase()
    {
        // Stops both servers at the end of the run, before the test object itself is destroyed.
        https.reset();
        http.reset();
    }

    void init()
    {
        cache = std::make_unique<QTemporaryDir>();
        QVERIFY(cache->isValid());
        // All builder paths (cache_dir, tool_dir, cached) follow this folder, so nothing a case
        // installs is seen by the next one.
        builder::set_cache_dir(cache->path());
    }

    // Rows are keyed by the integer value of Tool; 0, 1 and 4 to 8 have rows, while 2, 3 and
    // values outside the range are covered by download_for_without_row.
    void pinned_table_data()
    {
        QTest::addColumn<int>("tool");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("sha256");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("folder");

        const QString releases = QStringLiteral("https://github.com");
        const QString android = QStringLiteral("https://dl.google.com/android/repository/");
        QTest::newRow("cmake") << 0 << "CMake"
            << releases + "/Kitware/CMake/releases/download/v4.5.0/cmake-4.5.0-macos-universal.tar.gz"
            << "a645d69fd21e521759cc0c64e7c60462d43faf0c7214ac05f75c80f7c5037dde"
            << qint64(80000000) << "cmake";
        QTest::newRow("ninja") << 1 << "Ninja"
            << releases + "/ninja-build/ninja/releases/download/v1.13.2/ninja-mac.zip"
            << "c99048673aa765960a99cf10c6ddb9f1fad506099ff0a0e137ad8960a88f321b"
            << qint64(300000) << "ninja";
        QTest::newRow("ndk") << 4 << "Android NDK" << android + "android-ndk-r30-darwin.zip"
            << "d125634de97b26deb1e1bb1a562f9d839aa5803d1784a1e414485f5ccbe6739f"
            << qint64(974984488) << "android-ndk";
        QTest::newRow("build tools") << 5 << "Android build tools" << android + "build-tools_r37_macosx.zip"
            << "b5b1ac529028a49f11b596b89d9b34252e0f39388ee7dbd16ae3110f1c9c5722"
            << qint64(81933386) << "android-sdk/build-tools/37.0.0";
        QTest::newRow("platform") << 6 << "Android platform" << android + "platform-36_r02.zip"
            << "37607369a28c5b640b3a7998868d45898ebcb777565a0e85f9acf36f29631d2e"
            << qint64(65878410) << "android-sdk/platforms/android-36";
        QTest::newRow("platform tools") << 7 << "Android platform tools"
            << android + "platform-tools_r37.0.1-darwin.zip"
            << "ee39ad5967e95c2a07f04dbcbde96b1a0c916ba376096db5d2f498b7727a5d1d"
            << qint64(16110554) << "android-sdk/platform-tools";
        QTest::newRow("java") << 8 << "Java"
            << releases + "/adoptium/temurin21-binaries/releases/download/jdk-21.0.13%2B9/"
                          "OpenJDK21U-jdk_x64_mac_hotspot_21.0.13_9.tar.gz"
            << "9aa1d1c17ae5467a022679e7e0af5c00797d94ac462ed1a46f4db07a8a34a6dd"
            << qint64(195000000) << "jdk";
    }

    // Checks every field of the returned row against the data and requires an https URL.
    void pinned_table()
    {
        QFETCH(int, tool);
        const Download* d = builder::download_for(static_cast<Tool>(tool));
        QVERIFY(d);
        QTEST(d->name, "name");
        QTEST(d->url, "url");
        QTEST(d->sha256, "sha256");
        QTEST(d->size, "size");
        QTEST(d->folder, "folder");
        QVERIFY(d->url.startsWith(QStringLiteral("https://")));
        // The same row every time: callers keep the pointer.
        QCOMPARE(builder::download_for(static_cast<Tool>(tool)), d);
    }

    // Tool values with no row: the two compiler entries, 9 (one past the last row, 8), and
    // negatives down to -2147483647.
    void download_for_without_row_data()
    {
        QTest::addColumn<int>("tool");
        QTest::newRow("compiler") << 2;
        QTest::newRow("compiler_alt") << 3;
        QTest::newRow("one past the end") << 9;
        QTest::newRow("negative") << -1;
        QTest::newRow("far negative") << -2147483647;
    }

    void download_for_without_row()
    {
        QFETCH(int, tool);
        // download_for must answer nullptr, not fail, for every value without a row.
        QCOMPARE(builder::download_for(static_cast<Tool>(tool)), nullptr);
    }

    // tool_dir is plain text joining of cache_dir, "/tools/" and folder; a folder holding slashes
    // gives a nested path, and nothing is created or checked on disk.
    void tool_dir_joins_as_text()
    {
        Download d;
        d.folder = QStringLiteral("android-sdk/platform-tools");
        QCOMPARE(builder::tool_dir(d), cache->path() + QStringLiteral("/tools/android-sdk/platform-tools"));
    }

    // Rows show the marker rule: leading and trailing spaces, tabs and line ends are ignored,
    // while a different case, extra words, another digest, an empty file or no file at all do not
    // match.
    void cached_marker_data()
    {
        QTest::addColumn<bool>("has_marker");
        QTest::addColumn<QByteArray>("marker");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("exact") << true << digest_a.toLatin1() << true;
        QTest::newRow("spaces and line ends") << true << " \r\n" + digest_a.toLatin1() + " \n\t" << true;
        QTest::newRow("uppercase") << true << digest_a.toUpper().toLatin1() << false;
        QTest::newRow("other text after") << true << digest_a.toLatin1() + " old" << false;
        QTest::newRow("other digest") << true << QByteArray(64, 'f') << false;
        QTest::newRow("empty") << true << QByteArray() << false;
        QTest::newRow("no marker") << false << QByteArray() << false;
    }

    // cached returns the tool folder's path when its marker matches d.sha256 and an empty string
    // otherwise.
    void cached_marker()
    {
        QFETCH(bool, has_marker);
        QFETCH(QByteArray, marker);
        QFETCH(bool, trusted);
        Download d;
        d.sha256 = digest_a;
        d.folder = QStringLiteral("cmake");
        const QString folder = cache->path() + QStringLiteral("/tools/cmake");
        QVERIFY(QDir().mkpath(folder));
        if (has_marker)
            QVERIFY(write_file(folder + QStringLiteral("/.tossvault-sha256"), marker));
        QCOMPARE(builder::cached(d), trusted ? folder : QString());
    }

    // Rows cover HTTPS with and without a length header, and plain HTTP with an empty digest,
    // which skips the digest check.
    void download_verified_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("send_length");
        QTest::addColumn<bool>("with_digest");
        QTest::newRow("https with length") << true << true << true;
        QTest::newRow("https without length") << true << false << true;
        QTest::newRow("http, no digest asked") << false << true << false;
    }

    // The body is the text "0 1 2 3 ..." grown until it reaches at least 700,000 bytes, large
    // enough to arrive in several progress steps.
    void download_verified()
    {
        QFETCH(bool, tls);
        QFETCH(bool, send_length);
        QFETCH(bool, with_digest);
        QByteArray body;
        for (int i = 0; body.size() < 700'000; ++i)
            body += QByteArray::number(i) + ' ';
        const QString url = serve(tls ? *https : *http, QStringLiteral("file.bin"), body, send_length);
        const QString dest = cache->path() + QStringLiteral("/file.bin");
        // An older file already at the destination shows that a successful download replaces it.
        QVERIFY(write_file(dest, "older content"));

        Recorder recorder;
        QString error;
        // Used as the progress total only when the server sends no length, so the "without length"
        // row reports totals smaller than the bytes received.
        const qint64 fallback_total = 123'456; // smaller than the body, on purpose
        QVERIFY2(builder::download_checked(url, with_digest ? sha256_hex(body) : QString(),
                                           fallback_total, QStringLiteral("File"), dest,
                                           recorder.context(), error),
                 qPrintable(error));
        QCOMPARE(read_file(dest), body);
        // The ".part" file is written first and must be gone once the download has succeeded.
        QVERIFY(!QFileInfo::exists(dest + QStringLiteral(".part")));
        QCOMPARE(recorder.status, QStringList{QStringLiteral("Downloading ") + url});

        QVERIFY(!recorder.progress.isEmpty());
        qint64 last = 0;
        // Received counts never go down, and every total is the body size when a length was sent,
        // or fallback_total otherwise.
        for (const auto& [received, total] : std::as_const(recorder.progress)) {
            QVERIFY(received >= last);
            last = received;
            QCOMPARE(total, send_length ? qint64(body.size()) : fallback_total);
        }
        // The last report must cover the whole body, 700,000 bytes or a little more.
        QCOMPARE(recorder.progress.last().first, qint64(body.size()));

        const QList<SeenRequest> seen = (tls ? *https : *http).requests();
        QVERIFY(!seen.isEmpty());
        // Each request is expected to carry the builder's fixed user agent.
        QCOMPARE(seen.last().user_agent, QByteArray("tossvault-builder"));
    }

    void download_failures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected"); // exact text, or a prefix ending in ": "
        QTest::newRow("not found") << "404" << "Download of File failed: ";
        QTest::newRow("server error") << "500" << "Download of File failed: ";
        QTest::newRow("https to http redirect") << "insecure redirect" << "Download of File failed: ";
        QTest::newRow("wrong digest") << "digest"
            << "The download of File is not the expected file (SHA-256 differs). Try again later.";
    }

    // Builds a URL failing in the way `kind` names and expects a pre-existing destination to
    // survive with no ".part" left behind.
    void download_failures()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        const QByteArray body = "the real bytes";
        QString url;
        QString digest = sha256_hex(body);
        if (kind == QStringLiteral("404")) {
            // The path is never registered, so the server answers 404.
            url = https->url(QString::fromUtf8(unique_path(QStringLiteral("missing.zip"))));
        } else if (kind == QStringLiteral("500")) {
            Route route;
            route.status = 500;
            route.body = "broken";
            const QByteArray path = unique_path(QStringLiteral("broken.zip"));
            https->set_route(path, route);
            url = https->url(QString::fromUtf8(path));
        } else if (kind == QStringLiteral("insecure redirect")) {
            // The redirect target is real and served over plain HTTP, so the only reason not to
            // fetch it is the change of scheme.
            const QString plain = serve(*http, QStringLiteral("file.zip"), body);
            Route route;
            route.status = 302;
            route.location = plain.toUtf8();
            const QByteArray path = unique_path(QStringLiteral("file.zip"));
            https->set_route(path, route);
            url = https->url(QString::fromUtf8(path));
        } else {
            url = serve(*https, QStringLiteral("file.zip"), body);
            // The body is served unchanged while the expected digest is that of other bytes, so
            // only the digest check can fail.
            digest = sha256_hex("other bytes");
        }
        // Counted before the download, so the later check proves the plain server got no request
        // at all.
        const int plain_requests = http->requests().size();

        const QString dest = cache->path() + QStringLiteral("/file.zip");
        QVERIFY(write_file(dest, "kept"));
        QString error;
        // An empty context, with no callbacks, must be accepted; the fallback total of 10 plays no
        // part in these failures.
        QVERIFY(!builder::download_checked(url, digest, 10, QStringLiteral("File"), dest, {}, error));
        if (expected.endsWith(QStringLiteral(": "))) {
            // A prefix match also requires further text after the ": ", so a bare prefix with no
            // reason does not pass.
            QVERIFY2(error.startsWith(expected) && error.size() > expected.size(), qPrintable(error));
        } else {
            QCOMPARE(error, expected);
        }
        QCOMPARE(read_file(dest), QByteArray("kept"));
        QVERIFY(!QFileInfo::exists(dest + QStringLiteral(".part")));
        if (kind == QStringLiteral("insecure redirect"))
            QCOMPARE(http->requests().size(), plain_requests); // never followed
    }

    // A 301 that stays on HTTPS is followed and the moved bytes still pass the digest check; a
    // fallback total of 0 is accepted.
    void redirect_within_https_is_followed()
    {
        const QByteArray body = "moved bytes";
        const QString target = serve(*https, QStringLiteral("new.zip"), body);
        Route route;
        route.status = 301;
        route.location = target.toUtf8();
        const QByteArray path = unique_path(QStringLiteral("old.zip"));
        https->set_route(path, route);
        const QString dest = cache->path() + QStringLiteral("/new.zip");
        QString error;
        QVERIFY2(builder::download_checked(https->url(QString::fromUtf8(path)), sha256_hex(body), 0,
                                           QStringLiteral("File"), dest, {}, error),
                 qPrintable(error));
        QCOMPARE(read_file(dest), body);
    }

    void part_file_cannot_be_opened()
    {
        const QString dest = cache->path() + QStringLiteral("/missing-folder/file.zip");
        QString error;
        Recorder recorder;
        // The destination's parent folder does not exist, so the ".part" file cannot be opened and
        // the call fails before anything is written.
        QVERIFY(!builder::download_checked(serve(*https, QStringLiteral("f"), "x"), {}, 1,
                                           QStringLiteral("File"), dest, recorder.context(), error));
        QCOMPARE(error, QStringLiteral("Cannot write ") + dest + QStringLiteral(".part"));
        // download_checked does not create missing parent folders; fetch_into_a_nested_folder
        // shows fetch does.
        QVERIFY(!QFileInfo::exists(cache->path() + QStringLiteral("/missing-folder")));
    }

    // The last bytes of a download can fail to reach the disk only when the
    // file's buffer is written out; a small body never fails in write().
    void disk_full_is_not_verified_data()
    {
        QTest::addColumn<int>("body_size");
        QTest::newRow("fails on flush") << 100;
        QTest::newRow("fails on write") << 2'000'000;
    }

    // Points the ".part" path at /dev/full through a link, so every write reports no space;
    // systems without /dev/full skip this case.
    void disk_full_is_not_verified()
    {
        QFETCH(int, body_size);
        if (!QFileInfo::exists(QStringLiteral("/dev/full")))
            QSKIP("no /dev/full here");
        const QByteArray body(body_size, 'z');
        const QString url = serve(*https, QStringLiteral("full.bin"), body);
        const QString dest = cache->path() + QStringLiteral("/full.bin");
        const QString part = dest + QStringLiteral(".part");
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), part));
        QString error;
        QVERIFY(!builder::download_checked(url, sha256_hex(body), 0, QStringLiteral("File"), dest,
                                           {}, error));
        // Both rows must report the same error, whether the failure shows in write() for the
        // 2,000,000-byte body or only when the 100-byte body is flushed.
        QCOMPARE(error, QStringLiteral("Cannot write ") + part + QStringLiteral(" (disk full?)"));
        QVERIFY(!QFileInfo::exists(dest));
        // Afterwards the ".part" path must not still be the link, and no destination may have been
        // created.
        QVERIFY(!QFileInfo(part).isSymLink());
    }

    // The "flag already set" row starts with the cancel flag true, so the download must stop
    // without waiting for any server stall.
    void cancel_ends_the_transfer_data()
    {
        QTest::addColumn<int>("stall");
        QTest::newRow("server sends nothing") << int(Route::Stall::before_headers);
        QTest::newRow("server stops after the last block") << int(Route::Stall::after_body);
        QTest::newRow("flag already set") << int(Route::Stall::none);
    }

    void cancel_ends_the_transfer()
    {
        QFETCH(int, stall);
        // A tenth of a second is usual; only a missed cancel takes this long.
        const auto hang = std::chrono::seconds(60);
        Route route;
        route.body = QByteArray(50'000, 'c');
        route.stall = static_cast<Route::Stall>(stall);
        const QByteArray path = unique_path(QStringLiteral("slow.bin"));
        https->set_route(path, route);
        const QString dest = cache->path() + QStringLiteral("/slow.bin");

        // Cancelled while the server stalls: once it has the request, or
        // once the whole body has arrived.
        std::atomic<bool> cancel = route.stall == Route::Stall::none;
        std::atomic<qint64> received = 0;
        // For before_headers, cancel once the server has seen the request; for after_body, once
        // progress reports all 50,000 bytes, at which point the server stops sending without
        // closing.
        const std::function<bool()> stalled = route.stall == Route::Stall::before_headers
            ? std::function<bool()>([&] { return https->request_count(path) > 0; })
            : std::function<bool()>([&] { return received.load() == route.body.size(); });
        Recorder recorder;
        builder::FetchContext context = recorder.context(&cancel);
        // Wraps the recorder's callback so every report is still recorded and the byte count also
        // reaches the after_body predicate on the other thread.
        context.progress = [record = context.progress, &received](qint64 bytes, qint64 total) {
            record(bytes, total);
            received.store(bytes);
        };
        QString error;
        QElapsedTimer clock;
        clock.start();
        bool ok = true;
        {
            Watchdog watchdog(*https, path, hang);
            std::optional<CancelWhen> canceller;
            if (!cancel.load())
                canceller.emplace(cancel, stalled);
            ok = builder::download_checked(https->url(QString::fromUtf8(path)), {}, 0,
                                           QStringLiteral("File"), dest, context, error);
        }
        qInfo("request to return: %lld ms", qint64(clock.elapsed()));
        QVERIFY(!ok);
        QCOMPARE(error, QStringLiteral("Cancelled"));
        // If the cancel was missed, only the Watchdog's answer after 60 seconds ends the request,
        // so the elapsed time proves the cancel was seen during the stall.
        QVERIFY2(clock.durationElapsed() < hang, "the cancel was not noticed while the server stalled");
        QVERIFY(!QFileInfo::exists(dest));
        QVERIFY(!QFileInfo::exists(dest + QStringLiteral(".part")));
        // In the after_body row all bytes had arrived before the cancel, yet the result is still
        // "Cancelled" and neither the file nor its ".part" exists.
        if (route.stall == Route::Stall::after_body) {
            QVERIFY(!recorder.progress.isEmpty());
            QCOMPARE(recorder.progress.last().first, qint64(route.body.size()));
        }
    }

    // Rows show the layout rule: a lone top folder is lifted so its contents become the tool
    // folder, while a single file, several top entries, or a folder beside a hidden file are kept
    // as they are.
    void fetch_layout_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QJsonArray>("members");
        QTest::addColumn<bool>("as_tar");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("zip with one top folder")
            << "tool-1.0.zip"
            << QJsonArray{folder_member("tool-1.0/"), folder_member("tool-1.0/bin/"),
                          file_member("tool-1.0/bin/run", "#!/bin/sh\n", 0755)}
            << false << QStringList{"bin/", "bin/run"};
        QTest::newRow("tar.gz with one top folder")
            << "tool-1.0.tar.gz"
            << QJsonArray{file_member("tool-1.0/bin/run", "#!/bin/sh\n", 0755),
                          file_member("tool-1.0/share/doc")}
            << false << QStringList{"bin/", "bin/run", "share/", "share/doc"};
        QTest::newRow("single file")
            << "tool.tar.gz" << QJsonArray{file_member("run")} << false << QStringList{"run"};
        QTest::newRow("several entries")
            << "tool.zip" << QJsonArray{file_member("a/x"), file_member("b/y")} << false
            << QStringList{"a/", "a/x", "b/", "b/y"};
        QTest::newRow("one folder beside a hidden file")
            << "tool.tar.gz" << QJsonArray{file_member("tool-1.0/x"), file_member(".keep")} << false
            << QStringList{".keep", "tool-1.0/", "tool-1.0/x"};
        // A tar archive named with an upper-case ".ZIP" suffix is still unpacked, with its lone
        // top folder lifted, as the row's name says it goes to tar.
        QTest::newRow("capital ZIP goes to tar")
            << "tool.ZIP" << QJsonArray{file_member("tool-1.0/x")} << true << QStringList{"x"};
    }

    void fetch_layout()
    {
        QFETCH(QString, file);
        QFETCH(QJsonArray, members);
        QFETCH(bool, as_tar);
        QFETCH(QStringList, expected);
        const Download d = serve_archive(file, members, as_tar);
        QVERIFY(!d.url.isEmpty());

        Recorder recorder;
        QString error;
        const QString folder = builder::fetch(d, recorder.context(), error);
        QVERIFY2(!folder.isEmpty(), qPrintable(error));
        // The tool always lands in tools/<folder> under the cache, whatever the archive's top
        // folder is named.
        QCOMPARE(folder, cache->path() + QStringLiteral("/tools/tool"));
        // fetch writes the marker into the tool folder, so it joins every expected listing.
        expected.append(QStringLiteral(".tossvault-sha256"));
        expected.sort();
        QCOMPARE(listing(folder), expected);
        // The marker holds exactly the row's digest, which is what cached later compares.
        QCOMPARE(read_file(folder + QStringLiteral("/.tossvault-sha256")), d.sha256.toLatin1());
        QCOMPARE(recorder.status,
                 (QStringList{QStringLiteral("Downloading ") + d.url, QStringLiteral("Unpacking Tool")}));
        // Nothing is left behind but the tool.
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral(".tmp")));
        // Both the ".tmp" sibling used while unpacking and the downloaded archive must be gone
        // after a successful fetch.
        QCOMPARE(QDir(downloads_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        if (expected.contains(QStringLiteral("bin/run"))) {
            // A member made with mode 0755 must stay executable by its owner.
            QVERIFY(QFileInfo(folder + QStringLiteral("/bin/run")).permissions() & QFile::ExeOwner);
        }
    }

    // A link standing alone at the top of an archive stays a link inside the
    // tool folder; moved into the tool folder's place, it would send the
    // marker (and the tool's users) wherever it points.
    void single_top_link_is_not_lifted()
    {
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const Download d = serve_archive(QStringLiteral("tool.tar.gz"),
                                         QJsonArray{link_member("tool-1.0", elsewhere.path())});
        QString error;
        // The install is a real folder holding the link, and the marker is written into that
        // folder rather than through the link.
        const QString folder = builder::fetch(d, {}, error);
        QVERIFY2(!folder.isEmpty(), qPrintable(error));
        QVERIFY(!QFileInfo(folder).isSymLink());
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY(QFileInfo(folder + QStringLiteral("/tool-1.0")).isSymLink());
        QVERIFY(!QFileInfo::exists(elsewhere.path() + QStringLiteral("/.tossvault-sha256")));
        QCOMPARE(builder::cached(d), folder);
    }

    void fetch_uses_the_cache()
    {
        const Download d = serve_archive(QStringLiteral("tool.zip"),
                                         QJsonArray{file_member("tool-2/new.txt", "new")});
        // tool_dir is used before anything exists to plant a stale install in the exact place
        // fetch will use.
        const QString folder = builder::tool_dir(d);
        // A stale install: another digest in the marker, an old file beside it.
        QVERIFY(write_file(folder + QStringLiteral("/old.txt"), "old"));
        // A digest of 64 zeros does not match the served archive, so cached rejects this install.
        QVERIFY(write_file(folder + QStringLiteral("/.tossvault-sha256"), QByteArray(64, '0')));
        // A leftover ".tmp" sibling from an earlier unpack must not stop the next fetch.
        QVERIFY(write_file(folder + QStringLiteral(".tmp/leftover"), "x"));
        QVERIFY(builder::cached(d).isEmpty());

        QString error;
        // The stale folder is replaced as a whole: old.txt is gone and the lone top folder
        // "tool-2" is lifted.
        QCOMPARE(builder::fetch(d, {}, error), folder);
        QCOMPARE(listing(folder), (QStringList{".tossvault-sha256", "new.txt"}));
        QCOMPARE(builder::cached(d), folder);

        // Current now: no status line, no request.
        const QByteArray path = QUrl(d.url).path().toUtf8();
        QCOMPARE(https->request_count(path), 1);
        Recorder recorder;
        // With a matching marker, fetch returns the folder at once: no status line and no second
        // request.
        QCOMPARE(builder::fetch(d, recorder.context(), error), folder);
        QCOMPARE(https->request_count(path), 1);
        QVERIFY(recorder.status.isEmpty());
    }

    void fetch_into_a_nested_folder()
    {
        // A file in a sibling tool folder under the same parent must survive the install next to
        // it.
        const QString sibling = cache->path() + QStringLiteral("/tools/android-sdk/build-tools/37.0.0/aapt");
        QVERIFY(write_file(sibling, "keep me"));
        const Download d = serve_archive(QStringLiteral("platform-tools.zip"),
                                         QJsonArray{file_member("platform-tools/adb", "adb", 0755)},
                                         false, QStringLiteral("android-sdk/platform-tools"));
        QString error;
        const QString folder = builder::fetch(d, {}, error);
        QCOMPARE(folder, cache->path() + QStringLiteral("/tools/android-sdk/platform-tools"));
        QCOMPARE(read_file(folder + QStringLiteral("/adb")), QByteArray("adb"));
        QCOMPARE(read_file(sibling), QByteArray("keep me"));

        // A missing parent is created.
        const Download fresh = serve_archive(QStringLiteral("jdk.tar.gz"),
                                             QJsonArray{file_member("jdk/bin/java")}, false,
                                             QStringLiteral("deep/er/jdk"));
        // Missing parent folders ("deep/er") are created for a fresh tool.
        QCOMPARE(builder::fetch(fresh, {}, error),
                 cache->path() + QStringLiteral("/tools/deep/er/jdk"));
    }

    // The expected column is a prefix; fetch_failures also requires text after the common "Cannot
    // unpack Tool: ".
    void fetch_failures_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QJsonArray>("members");
        QTest::addColumn<QString>("expected"); // prefix of the error
        QTest::newRow("zip entry leaving the folder")
            << "evil.zip" << QJsonArray{file_member("../evil")}
            << "Cannot unpack Tool: unsafe name in archive: ../evil";
        QTest::newRow("zip link leaving the folder")
            << "evil.zip" << QJsonArray{link_member("tool/l", "../../x")}
            << "Cannot unpack Tool: unsafe link in archive: tool/l";
        QTest::newRow("not a zip archive")
            << "broken.zip" << QJsonArray() << "Cannot unpack Tool: ";
        QTest::newRow("not a tar archive")
            << "broken.tar.gz" << QJsonArray() << "Cannot unpack Tool: ";
    }

    void fetch_failures()
    {
        QFETCH(QString, file);
        QFETCH(QJsonArray, members);
        QFETCH(QString, expected);
        Download d;
        // Empty members mean junk bytes served with their own correct digest, so the download
        // passes and only unpacking fails.
        if (members.isEmpty()) {
            const QByteArray junk = "this is no archive at all";
            d.name = QStringLiteral("Tool");
            d.url = serve(*https, file, junk);
            d.sha256 = sha256_hex(junk);
            d.folder = QStringLiteral("tool");
        } else {
            d = serve_archive(file, members);
        }
        const QString folder = builder::tool_dir(d);
        // A file in the existing tool folder; after the failure the folder must still not count as
        // cached.
        QVERIFY(write_file(folder + QStringLiteral("/old"), "old"));
        QString error;
        QVERIFY(builder::fetch(d, {}, error).isEmpty());
        QVERIFY2(error.startsWith(expected) && error.size() > QStringLiteral("Cannot unpack Tool: ").size(),
                 qPrintable(error));
        QVERIFY(builder::cached(d).isEmpty());
        // Paths where an entry or link leaving the tool folder would have landed must not exist.
        QVERIFY(!QFileInfo::exists(cache->path() + QStringLiteral("/tools/evil")));
        QVERIFY(!QFileInfo::exists(cache->path() + QStringLiteral("/x")));
    }

    void fetch_with_wrong_digest_installs_nothing()
    {
        Download d = serve_archive(QStringLiteral("tool.zip"), QJsonArray{file_member("t/x")});
        // The digest is changed after the archive is served, so the download no longer matches the
        // row.
        d.sha256 = QString(64, QLatin1Char('0'));
        QString error;
        QVERIFY(builder::fetch(d, {}, error).isEmpty());
        QCOMPARE(error, QStringLiteral("The download of Tool is not the expected file (SHA-256 differs). "
                                       "Try again later."));
        // On a digest mismatch no tool folder is made and no file is left in the downloads folder.
        QVERIFY(!QFileInfo::exists(builder::tool_dir(d)));
        QCOMPARE(QDir(downloads_dir()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // A folder named like the marker inside the archive makes writing the marker fail, yet fetch
    // still returns the installed folder, while cached stays empty so the next fetch downloads
    // again.
    void unwritable_marker_leaves_the_tool_usable()
    {
        // A folder where the marker should go: the marker cannot be written.
        const Download d = serve_archive(
            QStringLiteral("tool.zip"),
            QJsonArray{file_member("t/run"), folder_member("t/.tossvault-sha256/")});
        QString error;
        const QString folder = builder::fetch(d, {}, error);
        QCOMPARE(folder, builder::tool_dir(d));
        QCOMPARE(read_file(folder + QStringLiteral("/run")), QByteArray("data"));
        QVERIFY(builder::cached(d).isEmpty()); // fetched again next time
    }
};

// Runs the tests without a GUI application; the moc include below is needed because Q_OBJECT is
// declared in this source file.
QTEST_GUILESS_MAIN(TestDownloads)
#include "test_downloads.moc"
