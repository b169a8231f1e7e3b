/*
 * Tests builder::load_mods, which scans the mods folder of a source tree for TOSSVAULT_MOD and
 * TOSSVAULT_MOD_OFF declarations and returns them as builder::Mod records for one game id. Each
 * test builds a throwaway tree with Tree and writes source files into it. It then compares the
 * loaded list, flattened by rows or names, with the expected one. The cases fix which declaration
 * syntax is accepted and which folders and file types count. They also fix how files named after a
 * catalogued game are chosen, the sort order, and which declaration wins when names repeat. The
 * last test reads the repository's own game-source tree instead of a temporary one.
 */
#include "builder/mods.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

using ModRow = std::tuple<QString, QString, bool>;

// Flattens mods into tuples so that QCOMPARE can compare whole lists, including the on-by-default
// flag, and print both sides when they differ.
QList<ModRow> rows(const QList<builder::Mod>& mods)
{
    QList<ModRow> out;
    for (const builder::Mod& mod : mods)
        out.append({mod.name, mod.description, mod.on_by_default});
    return out;
}

// Keeps only the names, for tests where descriptions and flags do not matter.
QStringList names(const QList<builder::Mod>& mods)
{
    QStringList out;
    for (const builder::Mod& mod : mods)
        out.append(mod.name);
    return out;
}

} // namespace

// Registering the list type lets QTest::addColumn and QFETCH carry expected rows through the
// data-driven tests.
Q_DECLARE_METATYPE(QList<ModRow>)

class TestMods : public QObject {
    Q_OBJECT

    // A source tree with the games alpha and beta and no mods yet.
    struct Tree {
        // Deleted along with the Tree, so every test starts from a fresh folder.
        QTemporaryDir dir;
        // The two game.json files form the games catalogue, which is how alpha and beta become
        // known game ids in game_specific_folders and missing_folders.
        Tree()
        {
            write("games/alpha/game.json", "{}");
            write("games/beta/game.json", "{}");
        }
        QString path() const { return dir.path(); }
        // Parent folders are made first because QFile::open does not create them. QVERIFY inside a
        // void helper returns only from write, so a failed open marks the test failed while the
        // caller carries on.
        void write(const QString& rel, const QByteArray& text)
        {
            const QString file = dir.filePath(rel);
            QDir().mkpath(QFileInfo(file).absolutePath());
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(text);
        }
    };

    // For example, declare("Zoom") gives TOSSVAULT_MOD(x, "Zoom", "d") and a newline. Every
    // declaration reuses the identifier x, which is harmless because only the quoted name and
    // description are compared.
    static QByteArray declare(const char* name, const char* description = "d")
    {
        return QByteArray("TOSSVAULT_MOD(x, \"") + name + "\", \"" + description + "\")\n";
    }

private Q_SLOTS:
    // Each row holds the text of a single file and the mods expected from it, in order. Rows that
    // expect an empty list are forms the scanner must reject.
    void declarations_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QList<ModRow>>("mods");

        QTest::newRow("on by default")
            << QByteArray("TOSSVAULT_MOD(wide, \"Wide\", \"Widens the view.\");")
            << QList<ModRow>{{"Wide", "Widens the view.", true}};
        QTest::newRow("off by default")
            << QByteArray("TOSSVAULT_MOD_OFF(fps, \"Fps\", \"Shows the frame rate.\");")
            << QList<ModRow>{{"Fps", "Shows the frame rate.", false}};
        // The backslash-newline continuations are dropped and the literals "One" and " two"
        // joined, giving "One two".
        QTest::newRow("continued over three lines")
            << QByteArray("TOSSVAULT_MOD_OFF(a, \\\n  \"Cont\", \\\n  \"One\" \\\n  \" two\")\n")
            << QList<ModRow>{{"Cont", "One two", false}};
        // A backslash followed by blanks, CRLF and blank lines still continues the declaration,
        // and a declaration with no semicolon or newline at the end of the file is still read.
        QTest::newRow("backslash with trailing blanks, CRLF and blank lines")
            << QByteArray("TOSSVAULT_MOD(a, \\  \r\n\r\n\n\"Crlf\", \"d\")")
            << QList<ModRow>{{"Crlf", "d", true}};
        QTest::newRow("spread over lines without backslashes")
            << QByteArray("TOSSVAULT_MOD(\n  a,\n  \"Lines\",\n  \"first \"\n  \"second\"\n)")
            << QList<ModRow>{{"Lines", "first second", true}};
        QTest::newRow("adjacent literals join without a space")
            << QByteArray("TOSSVAULT_MOD(a, \"Join\", \"ab\" \"cd\"\t\"ef\")")
            << QList<ModRow>{{"Join", "abcdef", true}};
        QTest::newRow("escaped quote, other escapes kept")
            << QByteArray("TOSSVAULT_MOD(a, \"Esc\", \"say \\\"hi\\\"\\n\\\\ok\")")
            << QList<ModRow>{{"Esc", "say \"hi\"\\n\\\\ok", true}};
        QTest::newRow("backslash in the name taken as it stands")
            << QByteArray("TOSSVAULT_MOD(a, \"A\\b\", \"d\")")
            << QList<ModRow>{{"A\\b", "d", true}};
        QTest::newRow("empty description literal")
            << QByteArray("TOSSVAULT_MOD(a, \"Empty\", \"\")")
            << QList<ModRow>{{"Empty", "", true}};
        // Both the input bytes and the expected strings go through UTF-8, so the comparison is on
        // decoded QString characters.
        QTest::newRow("non-ASCII text decoded as UTF-8")
            << QByteArray("TOSSVAULT_MOD(a, \"Caf\xc3\xa9\", \"\xe2\x80\x9cquoted\xe2\x80\x9d\")")
            << QList<ModRow>{{QString::fromUtf8("Caf\xc3\xa9"), QString::fromUtf8("\xe2\x80\x9cquoted\xe2\x80\x9d"), true}};
        // The scanner does not parse C++. A declaration inside a comment counts, and so does a
        // macro name that forms the end of a longer identifier.
        QTest::newRow("found in comments and as the tail of an identifier")
            << QByteArray("// TOSSVAULT_MOD(a, \"InComment\", \"c\")\n"
                          "MY_TOSSVAULT_MOD_OFF(b, \"Tail\", \"t\")\n")
            << QList<ModRow>{{"InComment", "c", true}, {"Tail", "t", false}};
        // A declaration with an empty name is dropped entirely.
        QTest::newRow("empty name") << QByteArray("TOSSVAULT_MOD(a, \"\", \"d\")") << QList<ModRow>{};
        QTest::newRow("space before the parenthesis")
            << QByteArray("TOSSVAULT_MOD (a, \"Space\", \"d\")") << QList<ModRow>{};
        QTest::newRow("comment between arguments")
            << QByteArray("TOSSVAULT_MOD(a, \"Comment\", /* why */ \"d\")") << QList<ModRow>{};
        QTest::newRow("no identifier")
            << QByteArray("TOSSVAULT_MOD(\"NoId\", \"d\")") << QList<ModRow>{};
        QTest::newRow("no description")
            << QByteArray("TOSSVAULT_MOD(a, \"NoDesc\")") << QList<ModRow>{};
        QTest::newRow("lower-case macro")
            << QByteArray("tossvault_mod(a, \"Lower\", \"d\")") << QList<ModRow>{};
        // Duplicates are matched by name alone and the first is kept, even though the second
        // differs in both flag and description.
        QTest::newRow("second declaration in the same file dropped")
            << QByteArray("TOSSVAULT_MOD(a, \"Twice\", \"first\")\n"
                          "TOSSVAULT_MOD_OFF(b, \"Twice\", \"second\")\n")
            << QList<ModRow>{{"Twice", "first", true}};
        // Sorting uses UTF-16 code units. Capitals (0x41-0x5A) come before '_' (0x5F), which comes
        // before small letters (0x61-0x7A), so the order is Beta, Zoom, _x, alpha.
        QTest::newRow("sorted by UTF-16 code units")
            << QByteArray(declare("Zoom") + declare("alpha") + declare("Beta") + declare("_x"))
            << QList<ModRow>{{"Beta", "d", true}, {"Zoom", "d", true}, {"_x", "d", true}, {"alpha", "d", true}};
    }

    // The file name matches no game id, so the declarations are shared and load for alpha.
    void declarations()
    {
        QFETCH(QByteArray, text);
        QFETCH(QList<ModRow>, mods);
        Tree tree;
        tree.write("mods/group/group.cpp", text);
        QCOMPARE(rows(builder::load_mods(tree.path(), "alpha")), mods);
    }

    // Only .cpp and .hpp files count, with the extension matched in any letter case. Only files
    // inside subfolders of mods are read, so loose.cpp is ignored, and hidden folders and files
    // are skipped. A folder named exactly "common" is skipped while "Common" is read. Both games
    // get the same list because no file here is game-specific.
    void folders()
    {
        Tree tree;
        tree.write("mods/common/c.cpp", declare("FromCommon"));
        tree.write("mods/Common/c.cpp", declare("FromCapitalCommon"));
        tree.write("mods/.hidden/h.cpp", declare("FromHiddenFolder"));
        tree.write("mods/plain/.h.cpp", declare("FromHiddenFile"));
        tree.write("mods/plain/notes.txt", declare("FromText"));
        tree.write("mods/plain/p.CPP", declare("FromUpperCaseCpp"));
        tree.write("mods/plain/p.Hpp", declare("FromMixedCaseHpp"));
        tree.write("mods/headers/only.hpp", declare("FromHeaderOnly"));
        tree.write("mods/loose.cpp", declare("FromLooseFile"));
        const QStringList expected{"FromCapitalCommon", "FromHeaderOnly", "FromMixedCaseHpp",
                                   "FromUpperCaseCpp"};
        QCOMPARE(names(builder::load_mods(tree.path(), "alpha")), expected);
        QCOMPARE(names(builder::load_mods(tree.path(), "beta")), expected);
    }

    // A linked folder is followed. A link named z.cpp counts even though its target is a .txt
    // file. A dangling link and a folder named folder.cpp add nothing and do not stop the scan.
    void links()
    {
        Tree tree;
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const auto write_elsewhere = [&elsewhere](const QString& rel, const QByteArray& text) {
            QDir().mkpath(QFileInfo(elsewhere.filePath(rel)).absolutePath());
            QFile out(elsewhere.filePath(rel));
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(text);
        };
        write_elsewhere("group/g.cpp", declare("ViaFolderLink"));
        write_elsewhere("file.txt", declare("ViaFileLink"));
        tree.write("mods/real/r.cpp", declare("Real"));
        // QFile::link makes symbolic links, so this test needs a file system that allows them.
        QVERIFY(QFile::link(elsewhere.filePath("group"), tree.dir.filePath("mods/linked")));
        QVERIFY(QFile::link(elsewhere.filePath("file.txt"), tree.dir.filePath("mods/real/z.cpp")));
        QVERIFY(QFile::link(elsewhere.filePath("gone.cpp"), tree.dir.filePath("mods/real/broken.cpp")));
        QVERIFY(QDir().mkpath(tree.dir.filePath("mods/real/folder.cpp")));
        QCOMPARE(names(builder::load_mods(tree.path(), "alpha")),
                 (QStringList{"Real", "ViaFileLink", "ViaFolderLink"}));
    }

    void game_specific_folders()
    {
        Tree tree;
        // In scan order for alpha: alpha.cpp, other.cpp, then shared.hpp;
        // each declares "Order" with its own description.
        tree.write("mods/special/other.cpp", declare("Order", "other") + declare("SpecialOther"));
        tree.write("mods/special/alpha.cpp", declare("Order", "alpha") + declare("SpecialAlpha"));
        tree.write("mods/special/shared.hpp", declare("Order", "hpp") + declare("SpecialHeader"));
        // A file named after a game id that is not in the catalogue is shared.
        tree.write("mods/loose/gamma.cpp", declare("Loose"));

        const QList<builder::Mod> alpha = builder::load_mods(tree.path(), "alpha");
        QCOMPARE(names(alpha), (QStringList{"Loose", "Order", "SpecialAlpha", "SpecialHeader", "SpecialOther"}));
        // Index 1 is "Order" in the sorted list, and its description shows that the declaration in
        // alpha.cpp was kept over those in other.cpp and shared.hpp.
        QCOMPARE(alpha.at(1).description, QStringLiteral("alpha"));

        // For any id other than alpha, the whole special folder is left out, other.cpp and
        // shared.hpp included. A folder holding a file named after one catalogued game therefore
        // serves only that game, while gamma.cpp, which has no catalogue entry, loads for all.
        QCOMPARE(names(builder::load_mods(tree.path(), "beta")), QStringList{"Loose"});
        QCOMPARE(names(builder::load_mods(tree.path(), "unknown")), QStringList{"Loose"});
        // The catalogue decides, so the ids are case-sensitive.
        QCOMPARE(names(builder::load_mods(tree.path(), "Alpha")), QStringList{"Loose"});
    }

    // The files are written in the order b, A, c, yet A.cpp's declaration is the one kept, so
    // files are read in sorted order rather than creation order.
    void file_order_ignores_case()
    {
        Tree tree;
        tree.write("mods/g/b.cpp", declare("Same", "b"));
        tree.write("mods/g/A.cpp", declare("Same", "A"));
        tree.write("mods/g/c.cpp", declare("Same", "c"));
        QCOMPARE(builder::load_mods(tree.path(), "alpha").value(0).description, QStringLiteral("A"));
    }

    // a is read before b, so Dup comes from a with its off flag. B (0x42) is read before a (0x61),
    // so Dup2 comes from B, on by default.
    void first_declaration_wins_across_folders()
    {
        Tree tree;
        tree.write("mods/b/b.cpp", "TOSSVAULT_MOD(x, \"Dup\", \"from b\")");
        tree.write("mods/a/a.cpp", "TOSSVAULT_MOD_OFF(x, \"Dup\", \"from a\")");
        // Folders in case-sensitive order: "B" before "a".
        tree.write("mods/B/b.cpp", "TOSSVAULT_MOD(x, \"Dup2\", \"from B\")");
        tree.write("mods/a/a2.cpp", "TOSSVAULT_MOD_OFF(x, \"Dup2\", \"from a\")");
        const QList<builder::Mod> mods = builder::load_mods(tree.path(), "alpha");
        QCOMPARE(rows(mods), (QList<ModRow>{{"Dup", "from a", false}, {"Dup2", "from B", true}}));
    }

    void missing_folders()
    {
        QTemporaryDir empty;
        QVERIFY(empty.isValid());
        // A tree without a mods folder, or a path that does not exist, gives an empty list rather
        // than an error.
        QVERIFY(builder::load_mods(empty.path(), "alpha").isEmpty());
        QVERIFY(builder::load_mods(empty.filePath("missing"), "alpha").isEmpty());
        // Without a catalogue every .cpp file is shared.
        Tree tree;
        tree.write("mods/g/alpha.cpp", declare("A"));
        // With the games folder gone there is no catalogue, so alpha.cpp is not tied to any game
        // and loads for beta.
        QVERIFY(QDir(tree.dir.filePath("games")).removeRecursively());
        QCOMPARE(names(builder::load_mods(tree.path(), "beta")), QStringList{"A"});
    }

    // Rows shared by both games are declared once and reused. Each list is in the sorted order
    // that load_mods returns.
    void sample_source_tree_data()
    {
        QTest::addColumn<QString>("game");
        QTest::addColumn<QList<ModRow>>("mods");
        const ModRow show_fps{"ShowFps", "Shows the frame rate in a corner of the screen.", false};
        const ModRow skip_intro{"SkipIntro", "Skips the publisher logos at start-up.", true};
        const ModRow steady{"SteadyCamera", "Turns off the \"shake\" of the camera on hits and landings.", false};
        const ModRow uncapped{"UncappedFrameRate",
                              "Draws as many frames as the display shows instead of the original 30 a second.",
                              false};
        const ModRow wide{"WideView",
                          "Widens the view on screens wider than 16:9 instead of cutting off the top and bottom.",
                          true};
        QTest::newRow("driftway2")
            << QStringLiteral("driftway2")
            << QList<ModRow>{{"ClassicDrift", "Counts drifts from a smaller slip angle, as the first Driftway did.", false},
                             {"GripAssist", "Gives the tyres a little more grip when a touch screen's steering overshoots.", true},
                             show_fps, skip_intro, steady, uncapped, wide};
        QTest::newRow("pebblecourt")
            << QStringLiteral("pebblecourt")
            << QList<ModRow>{{"LongerRallies", "Slows the ball down a little after each return, so rallies last longer.", false},
                             show_fps, skip_intro, steady, uncapped, wide};
    }

    void sample_source_tree()
    {
        QFETCH(QString, game);
        QFETCH(QList<ModRow>, mods);
        // TOSSVAULT_REPO_DIR must expand to a string literal, since it is joined to "/game-source"
        // by adjacent-literal concatenation. Unlike the other tests, the result here depends on
        // the checked-out tree.
        QCOMPARE(rows(builder::load_mods(QStringLiteral(TOSSVAULT_REPO_DIR "/game-source"), game)), mods);
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The .moc include supplies the
// Q_OBJECT code for a class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestMods)
#include "test_mods.moc"
