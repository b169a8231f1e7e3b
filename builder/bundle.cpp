#include "builder/bundle.h"

#include "builder/platform/codesign.h"
#include "builder/platform/icns.h"
#include "builder/platform/user_folders.h"
#include "builder/remove_tree.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <cstdio>

// Every result is first written completely under a hidden name beside its
// destination and only then renamed into place, so that a failed copy never
// costs the user the game they already had.

namespace builder {

std::function<bool(const QString& from, const QString& to)> rename_allowed;

namespace {

const QString bundle_id_prefix = QStringLiteral("org.tossvault.");

constexpr QFileDevice::Permissions execute_all =
    QFileDevice::ExeOwner | QFileDevice::ExeUser | QFileDevice::ExeGroup | QFileDevice::ExeOther;

bool add_execute_permission(const QString& path)
{
    QFile file(path);
    return file.setPermissions(file.permissions() | execute_all);
}

bool rename_over(const QString& from, const QString& to)
{
    if (rename_allowed && !rename_allowed(from, to))
        return false;
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// A scratch folder beside `destination`, on the same file system so that
// renames into and out of it are cheap and atomic.
QString scratch_template(const QString& destination, const QString& id)
{
    return QFileInfo(destination).absolutePath() + QStringLiteral("/.tossvault-") + id
           + QStringLiteral("-XXXXXX");
}

struct Placement {
    QString staged;      // a finished file or folder
    QString destination; // where it goes
};

// Puts every staged entry where its destination is, all or none: the old
// entries are first moved into `aside`, then the new ones moved in. When a
// step fails, the new entries go back and the old ones return, so that the
// destinations never mix old and new. `aside` is a folder on the same file
// system; the old entries are left in it for its owner to remove, which
// removes a link in it rather than following it. An old entry that cannot
// return (something else took its place meanwhile) must outlive `aside`:
// it is listed in `stranded`, as the copy in `aside` and where it came from.
bool move_into_place(const QList<Placement>& placements, const QString& aside,
                     QList<Placement>& stranded)
{
    QStringList old_copies; // one for each destination emptied so far; empty when it held nothing
    qsizetype placed = 0; // new entries in place
    bool failed = false;
    for (const Placement& placement : placements) {
        const QFileInfo old(placement.destination);
        QString old_copy;
        if (old.exists() || old.isSymLink()) {
            old_copy = aside + QStringLiteral("/old-") + QString::number(old_copies.size());
            if (!rename_over(placement.destination, old_copy)) {
                failed = true;
                break;
            }
        }
        old_copies << old_copy;
    }
    while (!failed && placed < placements.size()) {
        if (rename_over(placements[placed].staged, placements[placed].destination))
            ++placed;
        else
            failed = true;
    }
    if (!failed)
        return true;

    // A new entry that cannot go back stays in place; the old one it
    // replaced is then stranded below, not lost.
    while (placed-- > 0)
        rename_over(placements[placed].destination, placements[placed].staged);
    for (qsizetype i = 0; i < old_copies.size(); ++i) {
        if (!old_copies[i].isEmpty() && !rename_over(old_copies[i], placements[i].destination))
            stranded << Placement{old_copies[i], placements[i].destination};
    }
    return false;
}

// After a failed move_into_place: keeps `scratch` when old entries are
// stranded in it, with nothing in it but them, and says where they are.
// Returns the sentences to add to the error, empty when none were stranded.
QString keep_stranded(QTemporaryDir& scratch, const QList<Placement>& stranded)
{
    if (stranded.isEmpty())
        return {};
    scratch.setAutoRemove(false);
    QStringList kept;
    for (const Placement& entry : stranded)
        kept << entry.staged;
    const QDir dir(scratch.path());
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        if (!kept.contains(dir.filePath(name)))
            remove_tree(dir.filePath(name));
    }
    QString text;
    for (const Placement& entry : stranded) {
        text += QStringLiteral(". The old %1 could not be put back and is kept in %2")
                    .arg(QFileInfo(entry.destination).fileName(), QDir::toNativeSeparators(entry.staged));
    }
    return text;
}

QString xml_escape(QString text)
{
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    text.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    return text;
}

// Copies one file, or a folder's files with their relative paths. A source
// that does not exist is a failure: its callers take true to mean that the
// game is complete.
bool copy_path(const QString& source, const QString& target)
{
    const QFileInfo info(source);
    if (info.isFile())
        return replace_file(source, target);
    if (!info.isDir())
        return false;

    remove_tree(target);
    if (!QDir().mkpath(target))
        return false;
    const QDir from(source);
    // Links to files are copied as the files they point to; links to
    // folders are not followed, and empty folders are not recreated.
    QDirIterator walk(source, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString file = walk.next();
        if (!replace_file(file, target + QLatin1Char('/') + from.relativeFilePath(file)))
            return false;
    }
    return true;
}

bool copy_game_data(const BuiltGame& game, const QString& target)
{
    remove_tree(target);
    for (const QString& name : {QStringLiteral("lib"), QStringLiteral("assets"), QStringLiteral("icon.png")}) {
        if (!copy_path(game.data_dir + QLatin1Char('/') + name, target + QLatin1Char('/') + name))
            return false;
    }
    return true;
}

QString executable_name(const BuiltGame& game)
{
    return QFileInfo(game.executable).fileName();
}

// The executable with execute permission for everyone, then the game data.
bool copy_game(const BuiltGame& game, const QString& executable_target, const QString& data_target)
{
    return QFileInfo(game.executable).isFile()
           && copy_path(game.executable, executable_target)
           && add_execute_permission(executable_target)
           && copy_game_data(game, data_target);
}

// Makes `icns` from the game's icon; false when there is none to show.
bool make_icon(const BuiltGame& game, const QString& icns)
{
    // A private folder of its own: a fixed name in the shared temporary
    // folder could be taken, or planted with a link, by someone else.
    const QTemporaryDir iconset(QDir::tempPath() + QStringLiteral("/tossvault-") + game.game.id
                                + QStringLiteral("-XXXXXX"));
    if (!iconset.isValid())
        return false;
    write_iconset(game.data_dir + QStringLiteral("/icon.png"), iconset.path());
    return write_icns(iconset.path(), icns);
}

bool write_info_plist(const QString& path, const BuiltGame& game, bool with_icon)
{
    const QString title = xml_escape(game.game.title);
    const QString version = xml_escape(game.game.version.section(QLatin1Char(' '), 0, 0));
    QStringList lines{
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"),
        QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"),
        QStringLiteral("<plist version=\"1.0\"><dict>"),
        QStringLiteral("<key>CFBundleName</key><string>%1</string>").arg(title),
        QStringLiteral("<key>CFBundleDisplayName</key><string>%1</string>").arg(title),
        QStringLiteral("<key>CFBundleIdentifier</key><string>%1tossvault-%2</string>")
            .arg(bundle_id_prefix, game.game.id),
        QStringLiteral("<key>CFBundleExecutable</key><string>%1</string>").arg(executable_name(game)),
    };
    if (with_icon)
        lines << QStringLiteral("<key>CFBundleIconFile</key><string>icon</string>");
    lines << QStringLiteral("<key>CFBundlePackageType</key><string>APPL</string>")
          << QStringLiteral("<key>CFBundleShortVersionString</key><string>%1</string>").arg(version)
          << QStringLiteral("<key>CFBundleVersion</key><string>%1</string>").arg(version)
          << QStringLiteral("<key>LSApplicationCategoryType</key>"
                            "<string>public.app-category.arcade-games</string>")
          << QStringLiteral("<key>LSMinimumSystemVersion</key><string>11.0</string>")
          << QStringLiteral("<key>NSHighResolutionCapable</key><true/>")
          << QStringLiteral("</dict></plist>");

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    return file.write(text) == text.size() && file.flush();
}

QString write_app_bundle(const BuiltGame& game, const QString& parent, QString& error)
{
    const QString bundle = parent + QLatin1Char('/') + game.game.title + QStringLiteral(".app");
    const QString copy_failed = QStringLiteral("Cannot copy the game into ") + bundle;

    QDir().mkpath(parent);
    // The scratch folder itself is private; the bundle made inside it gets
    // the usual permissions of a new folder.
    QTemporaryDir scratch(scratch_template(bundle, game.game.id));
    if (!scratch.isValid()) {
        error = copy_failed;
        return {};
    }
    const QString staged = scratch.path() + QStringLiteral("/bundle");
    const QString contents = staged + QStringLiteral("/Contents");
    if (!copy_game(game, contents + QStringLiteral("/MacOS/") + executable_name(game),
                   contents + QStringLiteral("/Resources/game"))) {
        error = copy_failed;
        return {};
    }

    const bool with_icon = make_icon(game, contents + QStringLiteral("/Resources/icon.icns"));
    if (!write_info_plist(contents + QStringLiteral("/Info.plist"), game, with_icon)) {
        error = QStringLiteral("Cannot write ") + bundle + QStringLiteral("/Contents/Info.plist");
        return {};
    }
    sign_bundle(staged); // an unsigned bundle is still handed over

    QList<Placement> stranded;
    if (!move_into_place({{staged, bundle}}, scratch.path(), stranded)) {
        error = copy_failed + keep_stranded(scratch, stranded);
        return {};
    }
    return bundle;
}

} // namespace

bool replace_file(const QString& source, const QString& target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QFileInfo destination(target);
    if (!QDir().mkpath(destination.absolutePath()))
        return false;
    QTemporaryFile out(destination.absolutePath() + QStringLiteral("/.") + destination.fileName()
                       + QStringLiteral(".XXXXXX"));
    if (!out.open())
        return false;
    QByteArray chunk;
    while (!(chunk = in.read(1 << 20)).isEmpty()) {
        if (out.write(chunk) != chunk.size())
            return false;
    }
    if (in.error() != QFileDevice::NoError || !out.setPermissions(in.permissions()) || !out.flush())
        return false;
    out.close();
    // Renaming replaces a link at `target` instead of writing through it.
    if (!rename_over(out.fileName(), target))
        return false;
    out.setAutoRemove(false);
    return true;
}

QString install(const BuiltGame& game, QString& error)
{
    QDir().mkpath(applications_dir());
    return write_app_bundle(game, applications_dir(), error);
}

QString export_portable(const BuiltGame& game, const QString& folder, QString& error)
{
    return write_app_bundle(game, folder, error);
}

bool export_folder(const BuiltGame& game, const QString& folder, QString& error)
{
    const QString executable = folder + QLatin1Char('/') + executable_name(game);
    const QString data = folder + QStringLiteral("/game");

    QDir().mkpath(folder);
    QTemporaryDir scratch(scratch_template(data, game.game.id));
    const QString staged_executable = scratch.path() + QStringLiteral("/executable");
    const QString staged_data = scratch.path() + QStringLiteral("/game");
    // The executable and its data are replaced together: a new executable
    // beside old data, or the reverse, would be a game that cannot run.
    QList<Placement> stranded;
    if (!scratch.isValid() || !copy_game(game, staged_executable, staged_data)
        || !move_into_place({{staged_executable, executable}, {staged_data, data}}, scratch.path(), stranded)) {
        error = QStringLiteral("Cannot copy the game into ") + QDir::toNativeSeparators(folder)
                + keep_stranded(scratch, stranded);
        return false;
    }
    return true;
}

} // namespace builder
