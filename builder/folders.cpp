#include "builder/folders.h"

#include "builder/remove_tree.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <initializer_list>

namespace builder {

namespace {

// Set before any other thread starts, only read afterwards.
QString g_data_root;
QString g_cache_override;

const QString app_folder = QStringLiteral("/tossvault-builder");

// The game source tree's entries that a build needs; nothing else is mirrored.
const char* const mirrored_entries[] = {
    "CMakeLists.txt", "LICENSE", "cmake", "games", "mods", "platform", "runtime", "tools",
};

constexpr qint64 compare_chunk = 1024 * 1024;

// Every file below `folder`, hidden ones included. Links to folders are
// neither listed nor entered, so the walk cannot leave the tree or loop.
QStringList files_below(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

bool same_bytes(const QString& a, const QString& b)
{
    if (QFileInfo(a).size() != QFileInfo(b).size())
        return false;
    QFile fa(a);
    QFile fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    for (;;) {
        const QByteArray ca = fa.read(compare_chunk);
        const QByteArray cb = fb.read(compare_chunk);
        if (ca != cb)
            return false;
        if (ca.isEmpty())
            return true;
    }
}

// Whether `rel` below `dst`, or a folder on the way to it, is a link. What
// lies behind a link is not the mirror's, so it is never compared: its
// files could equal the source's and pass for copies that are not there.
bool behind_link(const QString& dst, const QString& rel)
{
    QString path = dst;
    for (const QString& part : rel.split(u'/')) {
        path += u'/' + part;
        const QFileInfo info(path);
        if (info.isSymLink())
            return true;
        if (!info.exists())
            return false;
    }
    return false;
}

// A mirror made from an older source tree may hold a file where a folder is
// now needed, or a folder where a file is: left in the way, either would
// fail every later mirroring. The mirror holds nothing but copies, so a link
// in it is in the way too, and is removed rather than written through.
void make_room(const QString& dst, const QString& rel)
{
    QString path = dst;
    const QStringList folders = rel.split(u'/').mid(0, rel.count(u'/'));
    for (const QString& folder : folders) {
        path += u'/' + folder;
        const QFileInfo info(path);
        if (info.isSymLink() || (info.exists() && !info.isDir())) {
            QFile::remove(path);
            break;
        }
        if (!info.exists())
            break;
    }
    remove_tree(dst + u'/' + rel);
}

bool copy_file(const QString& from, const QString& to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    if (!QFile::copy(from, to))
        return false;
    // Read-only sources must not give a mirror the next sync cannot update.
    QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::WriteOwner);
    return true;
}

// The first of `candidates` in which every one of `markers` exists (as a
// file or a folder), cleaned; else empty.
QString first_holding(std::initializer_list<QString> candidates,
                      std::initializer_list<QString> markers)
{
    for (const QString& candidate : candidates) {
        if (std::all_of(markers.begin(), markers.end(), [&candidate](const QString& marker) {
                return QFileInfo::exists(candidate + marker);
            }))
            return QDir::cleanPath(candidate);
    }
    return {};
}

} // namespace

QString source_dir()
{
    const QString bin = QCoreApplication::applicationDirPath();
    const QString found = first_holding(
        {bin + QStringLiteral("/source"), bin + QStringLiteral("/../Resources/source"),
         bin + QStringLiteral("/../share/tossvault-builder/source")},
        {QStringLiteral("/games"), QStringLiteral("/CMakeLists.txt")});
    return found.isEmpty() ? QStringLiteral(TOSSVAULT_SOURCE_FALLBACK) : found;
}

QString sdl3_kit_dir()
{
    const QString bin = QCoreApplication::applicationDirPath();
    return first_holding(
        {bin + QStringLiteral("/sdl3"), bin + QStringLiteral("/../share/tossvault-builder/sdl3")},
        {QStringLiteral("/lib/cmake/SDL3/SDL3Config.cmake")});
}

void set_data_root(const QString& root)
{
    g_data_root = QDir::cleanPath(QDir::current().absoluteFilePath(root));
}

QString data_root()
{
    return g_data_root;
}

void set_cache_dir(const QString& folder)
{
    g_cache_override = folder;
}

QString cache_dir()
{
    if (!g_cache_override.isEmpty())
        return g_cache_override;
    if (!g_data_root.isEmpty())
        return g_data_root + QStringLiteral("/cache");
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + app_folder;
}

QString log_dir()
{
    if (!g_data_root.isEmpty())
        return g_data_root + QStringLiteral("/logs");
    return cache_dir();
}

QString data_dir()
{
    if (!g_data_root.isEmpty())
        return g_data_root + QStringLiteral("/builder");
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + app_folder;
}

QString unpacked_app_dir()
{
    return {};
}

void remove_unpacked_app()
{
}

void finish_unpacked_app_removal()
{
}

QString sync_sources(QString& error)
{
    const QString src = source_dir();
    const QString dst = cache_dir() + QStringLiteral("/source");
    const QDir src_dir(src);
    const QDir dst_dir(dst);

    QSet<QString> mirrored;
    for (const char* entry : mirrored_entries) {
        const QString path = src + u'/' + QLatin1StringView(entry);
        const QStringList files = QFileInfo(path).isFile() ? QStringList{path} : files_below(path);
        for (const QString& file : files) {
            const QString rel = src_dir.relativeFilePath(file);
            mirrored.insert(rel);
            const QString target = dst + u'/' + rel;
            // Untouched copies keep their time stamps, so the game's build
            // only redoes what really changed.
            if (!behind_link(dst, rel) && same_bytes(file, target))
                continue;
            make_room(dst, rel);
            if (!copy_file(file, target)) {
                error = QStringLiteral("Cannot copy the sources to ") + QDir::toNativeSeparators(dst);
                return {};
            }
        }
    }

    for (const QString& file : files_below(dst)) {
        if (!mirrored.contains(dst_dir.relativeFilePath(file)))
            QFile::remove(file);
    }
    return dst;
}

qint64 tree_size(const QString& folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        if (info.isFile() && !info.isSymLink())
            total += info.size();
    }
    return total;
}

QString format_size(qint64 bytes)
{
    const double gib = double(bytes) / double(Q_INT64_C(1) << 30);
    if (gib >= 0.1)
        return QString::number(gib, 'f', 1) + QStringLiteral(" GiB");
    return QString::number(qRound64(double(bytes) / double(1 << 20))) + QStringLiteral(" MiB");
}

} // namespace builder
