/*
 * Finds the mods a game source tree declares: each folder below mods/, except "common", is a group
 * whose .cpp files are filtered by game id and whose .hpp files follow. Every file is scanned for
 * TOSSVAULT_MOD and TOSSVAULT_MOD_OFF declarations after backslash-newline continuations are
 * joined. The name and its joined string literals form a Mod, and a name already seen, in group
 * order and then file order, is skipped. Unreadable files add nothing.
 */
#include "builder/mods.h"

#include "builder/catalogue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>

namespace builder {

namespace {

QRegularExpression compiled(const QString& pattern)
{
    QRegularExpression re(pattern);
    re.optimize();
    return re;
}

// The mods' own build joins these lines the same way the preprocessor does.
const QRegularExpression& continuation_pattern()
{
    // Matches a backslash, any blanks, then a newline; each match becomes one space.
    static const QRegularExpression pattern = compiled(QStringLiteral(R"(\\\s*\n)"));
    return pattern;
}

const QRegularExpression& declaration_pattern()
{
    // Group 1 is "_OFF" when present, group 2 the quoted name, group 3 one or more adjacent string
    // literals; TOSSVAULT_MOD(x, "fast", "Runs " "fast") gives name "fast" and description "Runs
    // fast".
    static const QRegularExpression pattern = compiled(QStringLiteral(
        R"re(TOSSVAULT_MOD(_OFF)?\(\s*\w+\s*,\s*"([^"]+)"\s*,((?:\s*"(?:[^"\\]|\\.)*")+)\s*\))re"));
    return pattern;
}

const QRegularExpression& literal_pattern()
{
    static const QRegularExpression pattern = compiled(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
    return pattern;
}

// Plain files only, hidden ones left out, in name order ignoring case.
QStringList files_matching(const QDir& folder, const QString& pattern)
{
    QStringList names = folder.entryList({pattern}, QDir::Files, QDir::Unsorted);
    // Equal names ignoring case fall back to code-unit order, so "A.cpp" sorts before "a.cpp" and
    // the order never depends on the file system.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int order = QString::compare(a, b, Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a < b;
    });
    return names;
}

void scan_file(const QString& path, QList<Mod>& mods, QSet<QString>& names)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QString text = QString::fromUtf8(file.readAll());
    text.replace(continuation_pattern(), QStringLiteral(" "));

    auto declarations = declaration_pattern().globalMatch(text);
    while (declarations.hasNext()) {
        const QRegularExpressionMatch declaration = declarations.next();
        const QString name = declaration.captured(2);
        if (names.contains(name))
            continue;  // the first declaration of a name wins

        QString description;
        auto literals = literal_pattern().globalMatchView(declaration.capturedView(3));
        while (literals.hasNext())
            description += literals.next().capturedView(1);
        // Only escaped quotes are turned back into quotes; other escapes stay as written.
        description.replace(QStringLiteral("\\\""), QStringLiteral("\""));

        names.insert(name);
        // An empty group 1 means the plain TOSSVAULT_MOD form, which is on by default.
        mods.append(Mod{name, description, declaration.capturedLength(1) == 0});
    }
}

} // namespace

QList<Mod> load_mods(const QString& source, const QString& game_id)
{
    QSet<QString> ids;
    for (const Game& game : load_games(source))
        ids.insert(game.id);

    const QDir mods_dir(source + QStringLiteral("/mods"));
    QStringList groups = mods_dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    // Case-sensitive group order decides which group's declaration wins when two declare the same
    // name.
    std::sort(groups.begin(), groups.end());

    QList<Mod> mods;
    QSet<QString> names;
    for (const QString& group : std::as_const(groups)) {
        // Shared helper code of all mods; it declares none.
        if (group == QLatin1StringView("common"))
            continue;
        const QDir folder(mods_dir.filePath(group));

        QStringList scan;
        bool game_specific = false;
        bool for_this_game = false;
        for (const QString& name : files_matching(folder, QStringLiteral("*.cpp"))) {
            const QString base = QFileInfo(name).completeBaseName();
            // A .cpp named after any known game id makes the group game-specific; only the one for
            // `game_id` is scanned, while .cpp files with other names always are.
            if (ids.contains(base)) {
                game_specific = true;
                if (base != game_id)
                    continue;
                for_this_game = true;
            }
            scan.append(folder.filePath(name));
        }
        // A group written for other games only is of no use to this one.
        if (game_specific && !for_this_game)
            continue;
        // Headers are scanned after all of the group's .cpp files, whatever their names.
        for (const QString& name : files_matching(folder, QStringLiteral("*.hpp")))
            scan.append(folder.filePath(name));

        for (const QString& path : std::as_const(scan))
            scan_file(path, mods, names);
    }

    // Names are unique at this point, so the order is fully determined by name.
    std::sort(mods.begin(), mods.end(),
              [](const Mod& a, const Mod& b) { return a.name < b.name; });
    return mods;
}

} // namespace builder
