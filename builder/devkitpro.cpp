#include "builder/devkitpro.h"

#include "builder/downloads.h"
#include "builder/folders.h"
#include "builder/remove_tree.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QSysInfo>

#include <algorithm>
#include <limits>

namespace builder {

namespace {

const QString repository_base = QStringLiteral("https://pkg.devkitpro.org/packages/");
QString base_override;
const QString marker_name = QStringLiteral(".tossvault-packages");
const QString list_name = QStringLiteral("devkitPro's package list");
const QString libraries_list = QStringLiteral("dkp-libs.db");

const QStringList package_names{
    QStringLiteral("devkita64-binutils"),
    QStringLiteral("devkita64-gcc"),
    QStringLiteral("devkita64-newlib"),
    QStringLiteral("libnx"),
    QStringLiteral("switch-tools"),
    QStringLiteral("switch-sdl2"),
    QStringLiteral("switch-mesa"),
    QStringLiteral("switch-libdrm_nouveau"),
};

// Result of checked_untar when the listing refuses the archive.
constexpr int refused = -2;

// The path elements of an archive member, "." and empty ones dropped.
QStringList elements(const QString& path)
{
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    return parts;
}

bool is_below_link(const QStringList& parts, const QSet<QString>& links)
{
    for (qsizetype n = 1; n < parts.size(); ++n) {
        if (links.contains(parts.first(n).join(QLatin1Char('/'))))
            return true;
    }
    return false;
}

// A member name, or a hard link's target (which names a member): relative,
// without "..", and not reached through a link.
bool is_safe_member(const QString& name, const QSet<QString>& links)
{
    if (name.startsWith(QLatin1Char('/')))
        return false;
    const QStringList parts = elements(name);
    return !parts.contains(QStringLiteral("..")) && !is_below_link(parts, links);
}

// A symbolic link's target may climb out of the link's own folder only by
// leading ".." elements, and no higher than the unpacking folder, or than the
// kept folder for a link inside it: that folder is moved elsewhere on its
// own, where a climb above it would lead out of the toolchain. The folders
// it climbs through hold no links (is_below_link), so the climb ends where the
// text says; what follows only descends.
bool is_safe_link_target(const QStringList& link_parts, const QString& target, const QStringList& kept)
{
    if (target.isEmpty() || target.startsWith(QLatin1Char('/')))
        return false;
    const QStringList parts = elements(target);
    qsizetype up = 0;
    while (up < parts.size() && parts[up] == QStringLiteral(".."))
        ++up;
    if (parts.mid(up).contains(QStringLiteral("..")))
        return false;
    // A link standing for the kept folder itself gets a floor below its own
    // folder, so that no target is good enough.
    const bool in_kept = !kept.isEmpty() && link_parts.size() >= kept.size()
        && link_parts.first(kept.size()) == kept;
    const qsizetype floor = in_kept ? kept.size() : 0;
    return up <= link_parts.size() - 1 - floor;
}

// A member at the kept folder or at a folder on its way (the unpacking
// folder itself included). A link there would carry the kept folder
// elsewhere: the members placed there would be judged as outside it, free to
// climb above it, and the move would install whatever the link leads to.
bool is_on_kept_path(const QStringList& parts, const QStringList& kept)
{
    return parts.size() <= kept.size() && kept.first(parts.size()) == parts;
}

// Every remainder of `line` after `marker`: one of them is the link target
// that CMake printed; the others are parts of names, checked too rather than
// guessed away.
QStringList tails_after(const QString& line, const QString& marker)
{
    QStringList tails;
    for (qsizetype at = line.indexOf(marker); at >= 0; at = line.indexOf(marker, at + 1))
        tails.append(line.mid(at + marker.size()));
    return tails;
}

QStringList output_lines(const QByteArray& output)
{
    QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Lists the archive's members twice, at once: plainly and in the long form.
bool list_archive(const QString& cmake, const QString& archive, QStringList& names,
                  QStringList& long_lines)
{
    QProcess plain;
    QProcess long_form;
    plain.setStandardErrorFile(QProcess::nullDevice());
    long_form.setStandardErrorFile(QProcess::nullDevice());
    plain.start(cmake, {QStringLiteral("-E"), QStringLiteral("tar"), QStringLiteral("tf"), archive});
    long_form.start(cmake, {QStringLiteral("-E"), QStringLiteral("tar"), QStringLiteral("tvf"), archive});
    const auto finished = [](QProcess& process) {
        return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    };
    const bool plain_ok = finished(plain);
    const bool long_ok = finished(long_form);
    if (!plain_ok || !long_ok)
        return false;
    names = output_lines(plain.readAllStandardOutput());
    long_lines = output_lines(long_form.readAllStandardOutput());
    return true;
}

// CMake's tar mode writes members wherever their names point, ".." and links
// included, so a member list is judged before anything is unpacked. The plain
// listing gives the names; the long one, line for line, the link targets
// (" -> " for symbolic links, " link to " for hard links).
bool listing_is_safe(const QStringList& names, const QStringList& long_lines, const QStringList& kept,
                     QSet<QString>& links)
{
    if (names.size() != long_lines.size())
        return false; // a line break inside a name: no telling what is what
    QSet<QString> found = links;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString& name = names[i];
        const QString& line = long_lines[i];
        if (!is_safe_member(name, found))
            return false;
        const QStringList parts = elements(name);
        const QStringList targets = tails_after(line, name + QStringLiteral(" -> "));
        for (const QString& target : targets) {
            if (!is_safe_link_target(parts, target, kept))
                return false;
        }
        // A hard link to a symbolic link unpacks as a second copy of that
        // link, here, where the same target text may climb out.
        const QStringList hard_targets = tails_after(line, name + QStringLiteral(" link to "));
        for (const QString& target : hard_targets) {
            if (!is_safe_member(target, found) || found.contains(elements(target).join(QLatin1Char('/'))))
                return false;
        }
        const bool is_link = line.startsWith(QLatin1Char('l')) || line.startsWith(QLatin1Char('h'))
            || !targets.isEmpty() || !hard_targets.isEmpty();
        if (is_link && is_on_kept_path(parts, kept))
            return false;
        if (line.startsWith(QLatin1Char('l')) || !targets.isEmpty()) {
            if (parts.isEmpty())
                return false;
            found.insert(parts.join(QLatin1Char('/')));
        }
    }
    links = found;
    return true;
}

QHash<QString, QString> read_desc(const QByteArray& bytes)
{
    QHash<QString, QString> values;
    QString key;
    bool awaiting_value = false;
    const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (line.size() >= 2 && line.startsWith(QLatin1Char('%')) && line.endsWith(QLatin1Char('%'))) {
            key = line.mid(1, line.size() - 2);
            awaiting_value = true;
        } else if (!line.isEmpty()) {
            if (awaiting_value && !key.isEmpty() && !values.contains(key))
                values.insert(key, line.trimmed());
            awaiting_value = false;
        }
    }
    return values;
}

// The sizes come from the server's list, and the progress adds up eight of
// them with a download's bytes on top: far beyond any real package, but
// small enough that those sums stay within range.
constexpr qint64 largest_size = std::numeric_limits<qint64>::max() / 16;

qint64 read_size(const QString& text)
{
    bool ok = false;
    const qint64 size = text.toLongLong(&ok);
    // A negative size would run the progress backwards.
    return ok && size > 0 ? std::min(size, largest_size) : 0;
}

// `path` below `top` is a folder reached through folders only, no link on
// the way: the unpacked tree is moved as the listing judged it, never through
// a link that something put in its place.
bool is_real_folder_below(const QString& top, const QStringList& path)
{
    QString at = top;
    for (const QString& part : path) {
        at += QLatin1Char('/') + part;
        const QFileInfo info(at);
        if (info.isSymLink() || !info.isDir())
            return false;
    }
    return true;
}

bool is_plain_file_name(const QString& name)
{
    return name != QStringLiteral(".") && name != QStringLiteral("..")
        && !name.contains(QLatin1Char('/'));
}

} // namespace

const QStringList& devkitpro_packages()
{
    return package_names;
}

QString devkitpro_base()
{
    return base_override.isEmpty() ? repository_base : base_override;
}

void set_devkitpro_base(const QString& base)
{
    base_override = base;
}

QString devkitpro_db_path_for(const QString& architecture)
{
    return architecture == QStringLiteral("arm64") ? QStringLiteral("osx/arm64/dkp-osx.db")
                                                    : QStringLiteral("osx/x86_64/dkp-osx.db");
}

QString devkitpro_db_path()
{
    return devkitpro_db_path_for(QSysInfo::currentCpuArchitecture());
}

bool devkitpro_available()
{
    return !devkitpro_db_path().isEmpty();
}

int cmake_untar(const QString& cmake, const QString& archive, const QString& folder)
{
    QDir().mkpath(folder);
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(cmake, {QStringLiteral("-E"), QStringLiteral("tar"), QStringLiteral("xf"),
                          QFileInfo(archive).absoluteFilePath()});
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

int checked_untar(const QString& cmake, const QString& archive, const QString& folder,
                  QStringList& links, const QString& kept)
{
    const QString path = QFileInfo(archive).absoluteFilePath();
    QStringList names;
    QStringList long_lines;
    if (!list_archive(cmake, path, names, long_lines))
        return -1;
    QSet<QString> known(links.begin(), links.end());
    if (!listing_is_safe(names, long_lines, elements(kept), known))
        return refused;
    const int code = cmake_untar(cmake, path, folder);
    links = QStringList(known.begin(), known.end());
    return code;
}

bool parse_package_db(const QString& cmake, const QString& db, const QString& prefix,
                      QHash<QString, Package>& table, QString& error)
{
    const QString dir = db + QStringLiteral(".d");
    remove_tree(dir);
    QStringList links;
    if (checked_untar(cmake, db, dir, links) != 0) {
        error = QStringLiteral("Cannot read devkitPro's package list ") + QFileInfo(db).fileName();
        return false;
    }

    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        if (info.fileName() != QStringLiteral("desc"))
            continue;
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QHash<QString, QString> values = read_desc(file.readAll());
        Package package;
        package.filename = values.value(QStringLiteral("FILENAME"));
        package.sha256 = values.value(QStringLiteral("SHA256SUM"));
        package.size = read_size(values.value(QStringLiteral("CSIZE")));
        package.url = prefix + package.filename;
        if (package.filename.isEmpty() || package.sha256.isEmpty()
            || !is_plain_file_name(package.filename))
            continue;
        table.insert(values.value(QStringLiteral("NAME")), package);
    }

    remove_tree(dir);
    return true;
}

QString fetch_devkitpro(const QString& cmake, const FetchContext& ctx, QString& error)
{
    return fetch_devkitpro_from(devkitpro_base(), devkitpro_db_path(), cmake, ctx, error);
}

QString fetch_devkitpro_from(const QString& base, const QString& db_path,
                             const QString& cmake, const FetchContext& ctx, QString& error)
{
    const QString root = cache_dir() + QStringLiteral("/tools/devkitpro");
    const QString marker_path = root + QLatin1Char('/') + marker_name;
    QString installed;
    {
        QFile marker(marker_path);
        if (marker.open(QIODevice::ReadOnly))
            installed = QString::fromUtf8(marker.readAll());
    }

    if (db_path.isEmpty()) {
        error = QStringLiteral("Nintendo Switch builds are not available on this computer "
                               "(devkitPro has no tools for it).");
        return {};
    }

    const QString downloads = cache_dir() + QStringLiteral("/downloads");
    QDir().mkpath(downloads);

    // The lists carry no digest of their own (their integrity rests on HTTPS)
    // and no byte progress: they are small.
    FetchContext lists_ctx;
    lists_ctx.cancel = ctx.cancel;
    lists_ctx.status = ctx.status;
    const QString processor_list = downloads + QLatin1Char('/') + QFileInfo(db_path).fileName();
    const QString libraries_file = downloads + QLatin1Char('/') + libraries_list;
    const QString processor_prefix = base + db_path.left(db_path.lastIndexOf(QLatin1Char('/')) + 1);
    QHash<QString, Package> processor_table;
    QHash<QString, Package> libraries_table;
    QString lists_error;
    const bool lists_ok =
        download_checked(base + db_path, {}, 30'000, list_name, processor_list, lists_ctx, lists_error)
        && download_checked(base + libraries_list, {}, 250'000, list_name, libraries_file, lists_ctx,
                            lists_error)
        && parse_package_db(cmake, processor_list, processor_prefix, processor_table, lists_error)
        && parse_package_db(cmake, libraries_file, base, libraries_table, lists_error);
    QFile::remove(processor_list);
    QFile::remove(libraries_file);

    if (!lists_ok) {
        if (ctx.cancel && ctx.cancel->load()) {
            error = QStringLiteral("Cancelled");
            return {};
        }
        if (!installed.isEmpty()) {
            if (ctx.status)
                ctx.status(lists_error + QStringLiteral("; using the devkitPro packages already downloaded"));
            return root;
        }
        error = lists_error;
        return {};
    }

    QList<Package> chosen;
    QStringList lines;
    qint64 total = 0;
    for (const QString& name : package_names) {
        auto found = processor_table.constFind(name);
        if (found == processor_table.cend()) {
            found = libraries_table.constFind(name);
            if (found == libraries_table.cend()) {
                error = QStringLiteral("devkitPro's package lists have no ") + name + QLatin1Char('.');
                return {};
            }
        }
        chosen.append(*found);
        lines.append(found->filename);
        total += found->size;
    }
    const QString fingerprint = lines.join(QLatin1Char('\n'));
    if (fingerprint == installed.trimmed())
        return root;

    const QString tmp = root + QStringLiteral(".tmp");
    remove_tree(tmp);
    qint64 done = 0;
    // Only this folder of the unpacked tree becomes the toolchain.
    const QString kept = QStringLiteral("opt/devkitpro");
    QStringList links; // shared by the eight packages, which fill one tree
    for (const Package& package : std::as_const(chosen)) {
        FetchContext package_ctx;
        package_ctx.cancel = ctx.cancel;
        package_ctx.status = ctx.status;
        if (ctx.progress) {
            const qint64 size = package.size;
            package_ctx.progress = [&ctx, &done, size, total](qint64 received, qint64) {
                ctx.progress(done + std::min(received, size), total);
            };
        }
        const QString archive = downloads + QLatin1Char('/') + package.filename;
        if (!download_checked(package.url, package.sha256, package.size, package.filename, archive,
                              package_ctx, error))
            return {};
        if (ctx.status)
            ctx.status(QStringLiteral("Unpacking ") + package.filename);
        const int code = checked_untar(cmake, archive, tmp, links, kept);
        QFile::remove(archive);
        if (code == refused) {
            error = QStringLiteral("Cannot unpack ") + package.filename
                + QStringLiteral(": it holds paths that lead outside its folder");
            return {};
        }
        if (code != 0) {
            error = QStringLiteral("Cannot unpack ") + package.filename;
            return {};
        }
        done += package.size;
    }

    // The old toolchain goes aside, not away, until the new one is in place:
    // a failed move must not leave the build without any toolchain.
    const QString source = tmp + QLatin1Char('/') + kept;
    const QString aside = root + QStringLiteral(".old");
    const bool had_root = QFileInfo::exists(root) || QFileInfo(root).isSymLink();
    remove_tree(aside);
    bool moved = is_real_folder_below(tmp, elements(kept)) && (!had_root || QDir().rename(root, aside));
    if (moved && !QDir().rename(source, root)) {
        if (had_root)
            QDir().rename(aside, root);
        moved = false;
    }
    if (!moved) {
        error = QStringLiteral("Cannot move devkitPro into ") + root;
        return {};
    }
    remove_tree(aside);
    remove_tree(tmp);

    // A package may have put anything at the marker's name, a link included:
    // the marker is written in its place, never through it.
    remove_tree(marker_path);
    QFile marker(marker_path);
    if (marker.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        marker.write(fingerprint.toUtf8());
    return root;
}

} // namespace builder
