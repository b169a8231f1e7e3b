/*
 * Reads the game catalogue of a source tree and matches a user's APK against it through the apk
 * library. load_games turns each games/<name>/game.json into a Game. identify_apk and apk_icon
 * open the APK with a ZipReader after converting the path to UTF-8. identify_apk first asks
 * apk::identify for an exact match against specs built from every Game. When that fails but a
 * library was found, it reports another version of a known game. Otherwise it lists the supported
 * games.
 */
#include "builder/catalogue.h"

#include "apk/app_icons.h"
#include "apk/identify.h"
#include "apk/zip_reader.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace builder {

namespace {

// Paths and names cross into the APK library as UTF-8 bytes.
std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

apk::GameSpec spec_of(const Game& game)
{
    return {utf8(game.id), utf8(game.library), utf8(game.sha256)};
}

// The list of supported games shows "1.4.0", not "1.4.0 (Android)".
QString first_word(const QString& version)
{
    // When there is no space, indexOf gives -1 and left(-1) keeps the whole text. So "1.4.0
    // (Android)" gives "1.4.0", and "1.4.0" stays "1.4.0".
    return version.left(version.indexOf(u' '));
}

} // namespace

QList<Game> load_games(const QString& source)
{
    const QDir games_dir(source + QStringLiteral("/games"));
    QStringList names = games_dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    // Plain UTF-16 order, so the catalogue does not depend on the locale.
    std::sort(names.begin(), names.end());

    QList<Game> games;
    for (const QString& name : std::as_const(names)) {
        QFile file(games_dir.filePath(name + QStringLiteral("/game.json")));
        // An unreadable game.json drops that folder silently, which is why load_games never fails.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Anything that is not a JSON object reads as an empty one.
        const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
        const auto text = [&object](const char* key) {
            return object.value(QLatin1StringView(key)).toString();
        };
        // A missing or non-string key gives an empty string, so entries may have empty fields;
        // only the id comes from the folder name.
        games.append(Game{name, text("title"), text("version"), text("package"),
                          text("library"), text("sha256")});
    }
    return games;
}

std::optional<Game> identify_apk(const QString& path, const QList<Game>& games, QString& error)
{
    // A ";" in the path would split the path lists the build hands to CMake.
    if (path.contains(u';')) {
        error = QStringLiteral("Please rename the file or its folder: the path must not contain \u201C;\u201D.");
        return std::nullopt;
    }

    apk::ZipReader reader;
    if (!reader.open(utf8(path))) {
        error = QStringLiteral("This file is not an APK, or it is damaged.");
        return std::nullopt;
    }

    std::vector<apk::GameSpec> specs;
    specs.reserve(games.size());
    for (const Game& game : games)
        specs.push_back(spec_of(game));

    const apk::Identification found = apk::identify(reader, specs);
    // An id that is not in `games` falls through to the checks below rather than failing.
    if (found.game) {
        const QString id = QString::fromStdString(found.game->id);
        for (const Game& game : games) {
            if (game.id == id)
                return game;
        }
    }

    if (found.library_found) {
        for (const Game& game : games) {
            // Takes the first game, in catalogue order, whose library path exists in the APK; its
            // title and version name the mismatch.
            if (reader.find(apk::library_path(spec_of(game)))) {
                error = QStringLiteral("This is ") + game.title
                        + QStringLiteral(", but another version. Supported is version ")
                        + game.version + u'.';
                return std::nullopt;
            }
        }
    }

    QStringList lines;
    for (const Game& game : games)
        lines.append(QStringLiteral("\u2022 ") + game.title + u' ' + first_word(game.version));
    // Reached when nothing matched or no catalogue library is present; `error` then lists every
    // game, one bullet per line.
    error = QStringLiteral("This APK is not a supported game. Supported are:\n") + lines.join(u'\n');
    return std::nullopt;
}

QByteArray apk_icon(const QString& path)
{
    apk::ZipReader reader;
    if (!reader.open(utf8(path)))
        return {};
    const std::vector<apk::AppIcon> icons = apk::app_icons(reader);
    if (icons.empty())
        return {};
    // Any failure along the way (open, no icons, unreadable entry) yields an empty array rather
    // than an error.
    const auto bytes = reader.read(*icons.front().path);
    if (!bytes)
        return {};
    return QByteArray(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size()));
}

} // namespace builder
