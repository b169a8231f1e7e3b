// The window mode's look: the compiled-in Breeze colour schemes, the choice
// between them and the user's KDE colours, the fonts of kdeglobals and the
// Breeze style, all read from a kdeglobals in a temporary configuration
// folder.
#include "app/look.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Both schemes are read as Qt resources (the ":/" prefix), so they must be compiled into the test
// binary. scheme_choice compares the chosen path against these exact strings, so a resource
// renamed on either side fails there.
const QString light = QStringLiteral(":/breeze/BreezeLight.colors");
const QString dark = QStringLiteral(":/breeze/BreezeDark.colors");

// Gives an empty array both when the file cannot be opened and when it is empty. Callers treat
// empty as missing, as compiled_in_schemes does, naming the path in its failure message.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// "[Colors:Window]" style group names of a colour-scheme file, in order.
QStringList group_names(const QByteArray& text)
{
    // With MultilineOption, "^" and "$" match at each line's start and end, so only lines made
    // wholly of a bracketed text count. Because ".*" is greedy, "[Colors:Header][Inactive]" is one
    // name, not two.
    QStringList groups;
    static const QRegularExpression group(QStringLiteral("^(\\[.*\\])$"),
                                          QRegularExpression::MultilineOption);
    // globalMatch yields matches in text order, so the list keeps the file's order and lists a
    // repeated group twice. The exact comparison in compiled_in_schemes then catches both a
    // reordering and a duplicate.
    auto matches = group.globalMatch(QString::fromUtf8(text));
    while (matches.hasNext())
        groups << matches.next().captured(1);
    return groups;
}

// Returns the colour "key=r,g,b" of one group, or an invalid QColor when the group or a three-part
// value is missing. For example, group "Colors:Window" with key "BackgroundNormal" and the line
// "BackgroundNormal=239,240,241" gives QColor(239, 240, 241).
QColor scheme_colour(const QByteArray& text, const QString& group, const QString& key)
{
    const QString all = QString::fromUtf8(text);
    // The header must be preceded by a newline and followed by "]\n". So "Colors:Header" does not
    // match "[Colors:Header][Inactive]", and a group on the text's very first line is never found.
    const qsizetype start = all.indexOf(QStringLiteral("\n[") + group + QStringLiteral("]\n"));
    if (start < 0)
        return {};
    // The search starts at start + 2 to step past the group's own "\n[". With no later group, end
    // is -1, the length becomes negative, and mid() then takes everything up to the end of the
    // text.
    const qsizetype end = all.indexOf(QStringLiteral("\n["), start + 2);
    const QStringList lines = all.mid(start, end - start).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // The "=" belongs to the prefix, so the key "BackgroundNormal" does not also match a
        // longer key that starts with the same letters.
        if (!line.startsWith(key + QLatin1Char('=')))
            continue;
        // The value after "key=" is split at commas, and only exactly three parts make a colour. A
        // value with four parts is skipped and the search goes on, so a later line of the same key
        // could still match.
        const QStringList rgb = line.mid(key.size() + 1).split(QLatin1Char(','));
        if (rgb.size() == 3)
            return QColor(rgb[0].toInt(), rgb[1].toInt(), rgb[2].toInt());
    }
    return {};
}

} // namespace

// Each test works against a private kdeglobals. initTestCase points the XDG configuration
// variables at the two temporary folders, and init deletes the file and resets the font before
// every test function and data row.
class LookTest : public QObject
{
    Q_OBJECT

    QTemporaryDir config_home;
    // Stays empty. XDG_CONFIG_DIRS points at it, so no system-wide kdeglobals can be found.
    QTemporaryDir config_dirs;
    // The application font before any builder call. init puts it back, so a font read from one
    // row's kdeglobals does not carry into the next row.
    QFont original_font;

    // The file lies directly in the folder that XDG_CONFIG_HOME names, which is where the test
    // expects the builder to look for the user's kdeglobals.
    QString kdeglobals() const { return config_home.filePath(QStringLiteral("kdeglobals")); }

    // Truncate makes a shorter text fully replace a longer one. A failed open only ends this
    // helper; the calling test has its failure recorded but goes on running.
    void write_kdeglobals(const QByteArray& text)
    {
        QFile file(kdeglobals());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    // QTEST_MAIN creates a QApplication before any test runs, so qApp is never null here.
    QApplication& app() { return *qApp; }

private Q_SLOTS:
    // Runs once before all tests. The environment must be set before the first builder call, or
    // the user's and the system's configuration would be read.
    void initTestCase()
    {
        QVERIFY(config_home.isValid());
        QVERIFY(config_dirs.isValid());
        // Only our kdeglobals: the user's and the system's stay out.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_home.path()));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(config_dirs.path()));
        // Taken after the environment is set but before any builder call, so it is the platform's
        // own font.
        original_font = QApplication::font();
    }

    void init()
    {
        // Each test then starts with no kdeglobals unless it writes one. Removing a file that is
        // not there just returns false.
        QFile::remove(kdeglobals());
        // A class font for menus cannot be taken back, so the rows of
        // fonts() that set one come last.
        QApplication::setFont(original_font);
    }

    // Each row pairs a resource file with its ColorScheme key, its Name entry and the window
    // background expected in its [Colors:Window] group.
    void compiled_in_schemes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QColor>("window");
        QTest::newRow("light") << light << "BreezeLight" << "Breeze Light" << QColor(239, 240, 241);
        QTest::newRow("dark") << dark << "BreezeDark" << "Breeze Dark" << QColor(32, 35, 38);
    }
    // The group list must match exactly and in order, so an added, dropped or moved group fails.
    // The window colour is read through scheme_colour, which also proves that helper against the
    // real files.
    void compiled_in_schemes()
    {
        QFETCH(QString, path);
        QFETCH(QString, scheme);
        QFETCH(QString, name);
        QFETCH(QColor, window);

        builder::use_breeze(app());
        const QByteArray text = read_all(path);
        QVERIFY2(!text.isEmpty(), qPrintable(path));
        // The published files, licence header included.
        QVERIFY(text.contains("SPDX-License-Identifier: LGPL-2.0-or-later"));
        QCOMPARE(group_names(text),
                 (QStringList{"[ColorEffects:Disabled]", "[ColorEffects:Inactive]",
                              "[Colors:Button]", "[Colors:Complementary]", "[Colors:Header]",
                              "[Colors:Header][Inactive]", "[Colors:Selection]",
                              "[Colors:Tooltip]", "[Colors:View]", "[Colors:Window]", "[General]",
                              "[KDE]", "[WM]"}));
        // Newlines on both sides keep "ColorScheme=BreezeLight" from matching as part of a longer
        // line or a longer value.
        QVERIFY(text.contains("\nColorScheme=" + scheme.toUtf8() + "\n"));
        QVERIFY(text.contains("\nName=" + name.toUtf8() + "\n"));
        QVERIFY(text.contains("\nshadeSortColumn=true\n"));
        // The contrast entry must be the very first line after the [KDE] header, not just
        // somewhere in the file.
        QVERIFY(text.contains("\n[KDE]\ncontrast=4\n"));
        QCOMPARE(scheme_colour(text, QStringLiteral("Colors:Window"),
                               QStringLiteral("BackgroundNormal")),
                 window);
    }

    // The expected rule: a kdeglobals without a [Colors:Window] group leaves the choice to the
    // system scheme, with Unknown giving light. With window colours present, the path is empty
    // whatever the system scheme.
    void scheme_choice_data()
    {
        QTest::addColumn<QByteArray>("globals");  // "-": no kdeglobals at all
        QTest::addColumn<Qt::ColorScheme>("system");
        QTest::addColumn<QString>("path");

        QTest::newRow("no kdeglobals, light") << QByteArray("-") << Qt::ColorScheme::Light << light;
        QTest::newRow("no kdeglobals, dark") << QByteArray("-") << Qt::ColorScheme::Dark << dark;
        QTest::newRow("no kdeglobals, unknown")
            << QByteArray("-") << Qt::ColorScheme::Unknown << light;
        QTest::newRow("fonts only, dark")
            << QByteArray("[General]\nfont=Sans,11,-1,5,400,0,0,0,0,0\n") << Qt::ColorScheme::Dark
            << dark;
        QTest::newRow("other colour groups")
            << QByteArray("[Colors:View]\nBackgroundNormal=255,0,0\n[Colors:Button]\n"
                          "BackgroundNormal=0,255,0\n")
            << Qt::ColorScheme::Light << light;
        // An empty expected path stands for the user's own KDE colours being used instead of a
        // compiled-in file.
        QTest::newRow("own window colours, light")
            << QByteArray("[Colors:Window]\nBackgroundNormal=10,20,30\n")
            << Qt::ColorScheme::Light << QString();
        QTest::newRow("own window colours, dark")
            << QByteArray("[Colors:Window]\nBackgroundNormal=10,20,30\n")
            << Qt::ColorScheme::Dark << QString();
    }
    // The system scheme is passed in explicitly, so the result does not depend on the desktop the
    // test runs on. Rows with "-" write nothing, and init has already removed any earlier file.
    void scheme_choice()
    {
        QFETCH(QByteArray, globals);
        QFETCH(Qt::ColorScheme, system);
        QFETCH(QString, path);
        if (globals != "-")
            write_kdeglobals(globals);
        QCOMPARE(builder::color_scheme_path(system), path);
    }

    // The expected file follows the live style hints, so this test passes on a light or a dark
    // desktop. Three palette roles are traced to three scheme groups: Window to Window, View to
    // Base, and Selection to Highlight.
    void without_kdeglobals()
    {
        builder::use_breeze(app());

        const QString expected = QGuiApplication::styleHints()->colorScheme()
                == Qt::ColorScheme::Dark ? dark : light;
        // The chosen scheme file is recorded as a dynamic property on the application object; the
        // other tests read it the same way.
        QCOMPARE(app().property("KDE_COLOR_SCHEME_PATH").toString(), expected);
        const QByteArray text = read_all(expected);
        QCOMPARE(QApplication::palette().color(QPalette::Active, QPalette::Window),
                 scheme_colour(text, QStringLiteral("Colors:Window"),
                               QStringLiteral("BackgroundNormal")));
        QCOMPARE(QApplication::palette().color(QPalette::Active, QPalette::Base),
                 scheme_colour(text, QStringLiteral("Colors:View"),
                               QStringLiteral("BackgroundNormal")));
        QCOMPARE(QApplication::palette().color(QPalette::Active, QPalette::Highlight),
                 scheme_colour(text, QStringLiteral("Colors:Selection"),
                               QStringLiteral("BackgroundNormal")));
        // System fonts stay.
        QCOMPARE(QApplication::font(), original_font);
        // The style name is compared in lower case, so the check does not depend on how its
        // letters are cased.
        QCOMPARE(app().style()->name().toLower(), QStringLiteral("breeze"));
    }

    // The expected mapping from kdeglobals to the palette: [Colors:Window] BackgroundNormal goes
    // to Window, ForegroundNormal to WindowText, and [Colors:View] BackgroundNormal to Base.
    void users_own_colours()
    {
        write_kdeglobals("[Colors:Window]\nBackgroundNormal=10,20,30\nForegroundNormal=200,210,220\n"
                         "[Colors:View]\nBackgroundNormal=40,50,60\n");
        builder::use_breeze(app());

        // isValid tells a property set to an empty string apart from one never set. Both give an
        // empty toString(), so the comparison below alone could not.
        QVERIFY(app().property("KDE_COLOR_SCHEME_PATH").isValid());
        QCOMPARE(app().property("KDE_COLOR_SCHEME_PATH").toString(), QString());
        QCOMPARE(QApplication::palette().color(QPalette::Active, QPalette::Window),
                 QColor(10, 20, 30));
        QCOMPARE(QApplication::palette().color(QPalette::Active, QPalette::WindowText),
                 QColor(200, 210, 220));
        QCOMPARE(QApplication::palette().color(QPalette::Active, QPalette::Base),
                 QColor(40, 50, 60));
    }

    // This calls apply_color_scheme directly rather than use_breeze, and the red View colour in
    // kdeglobals must not reach the palette.
    void other_colour_groups_leave_the_scheme_whole()
    {
        // A kdeglobals without window colours must not patch single colours
        // into the compiled-in scheme.
        write_kdeglobals("[Colors:View]\nBackgroundNormal=255,0,0\n");
        builder::apply_color_scheme(app());
        const QString path = app().property("KDE_COLOR_SCHEME_PATH").toString();
        // Either file is accepted, because without window colours the choice follows the real
        // system scheme.
        QVERIFY(path == light || path == dark);
        QCOMPARE(QApplication::palette().color(QPalette::Active, QPalette::Base),
                 scheme_colour(read_all(path), QStringLiteral("Colors:View"),
                               QStringLiteral("BackgroundNormal")));
    }

    // The signal is emitted by hand with the current scheme, so the system scheme stays the same
    // and only kdeglobals changes. The test expects use_breeze to have connected to
    // colorSchemeChanged and to choose again on each emission.
    void appearance_change_chooses_again()
    {
        builder::use_breeze(app());
        QVERIFY(!app().property("KDE_COLOR_SCHEME_PATH").toString().isEmpty());

        // The user's colours appear; the next change notification picks them.
        write_kdeglobals("[Colors:Window]\nBackgroundNormal=1,2,3\n");
        Q_EMIT QGuiApplication::styleHints()->colorSchemeChanged(
            QGuiApplication::styleHints()->colorScheme());
        QCOMPARE(app().property("KDE_COLOR_SCHEME_PATH").toString(), QString());
        QCOMPARE(QApplication::palette().color(QPalette::Active, QPalette::Window),
                 QColor(1, 2, 3));

        // And go again.
        QFile::remove(kdeglobals());
        Q_EMIT QGuiApplication::styleHints()->colorSchemeChanged(
            QGuiApplication::styleHints()->colorScheme());
        // With kdeglobals gone, a compiled-in file is chosen again, and the window colour must no
        // longer be the user's 1,2,3.
        QVERIFY(!app().property("KDE_COLOR_SCHEME_PATH").toString().isEmpty());
        QVERIFY(QApplication::palette().color(QPalette::Active, QPalette::Window)
                != QColor(1, 2, 3));
    }

    // Fonts are written in QFont::toString form, the same form the test compares with. Two
    // different families and sizes let a mix-up between the general font and the menu font show.
    void fonts_data()
    {
        QTest::addColumn<QByteArray>("general");
        QTest::addColumn<QString>("font");       // empty: the system font stays
        QTest::addColumn<QString>("menu_font");  // empty: menus use the default font

        const QString big = QFont(QStringLiteral("DejaVu Serif"), 17).toString();
        const QString small = QFont(QStringLiteral("DejaVu Sans Mono"), 7).toString();
        QTest::newRow("font only, menu font empty")
            << ("font=" + big.toUtf8() + "\nmenuFont=\n") << big << QString();
        // Malformed or empty values must leave the system font untouched. This includes a menu
        // font of just ",".
        QTest::newRow("not a font description")
            << QByteArray("font=Broken,x,y\nmenuFont=,\n") << QString() << QString();
        QTest::newRow("empty values") << QByteArray("font=\nmenuFont=\n") << QString()
                                      << QString();
        QTest::newRow("menu font only") << ("menuFont=" + small.toUtf8() + "\n") << QString()
                                        << small;
        QTest::newRow("both") << ("font=" + big.toUtf8() + "\nmenuFont=" + small.toUtf8() + "\n")
                              << big << small;
    }
    void fonts()
    {
        // Rows that give a menu font set a per-class font that init cannot undo, so their order in
        // fonts_data matters.
        QFETCH(QByteArray, general);
        QFETCH(QString, font);
        QFETCH(QString, menu_font);

        write_kdeglobals("[General]\n" + general);
        builder::use_breeze(app());

        // fromString starts from the original font and overwrites only the fields the string
        // holds. An empty font column therefore expects the unchanged system font.
        QFont expected = original_font;
        if (!font.isEmpty())
            QVERIFY(expected.fromString(font));
        QCOMPARE(QApplication::font().toString(), expected.toString());

        // Without a general font, menus fall back to the original font; with one, they fall back
        // to it. A menu font of their own then overrides either.
        QFont expected_menu = font.isEmpty() ? original_font : expected;
        if (!menu_font.isEmpty())
            QVERIFY(expected_menu.fromString(menu_font));
        // The per-class font is checked only when the row sets one. Otherwise the polished menu
        // below is the only check.
        if (!menu_font.isEmpty())
            QCOMPARE(QApplication::font("QMenu").toString(), expected_menu.toString());
        // A polished QMenu shows the font that really reaches menus, however it was set. Only
        // family and point size are compared, not the whole description.
        QMenu menu;
        menu.ensurePolished();
        QCOMPARE(menu.font().family(), expected_menu.family());
        QCOMPARE(menu.font().pointSizeF(), expected_menu.pointSizeF());
    }
};

// Creates the QApplication that app() and the palette and style checks rely on.
QTEST_MAIN(LookTest)
#include "test_look.moc"
