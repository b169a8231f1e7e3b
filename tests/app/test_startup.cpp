// The start-up decisions taken from the raw command line, the window icon,
// and the window mode as main() runs it.
#include "app/cli.h"
#include "app/startup.h"
#include "support.h"

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <vector>

namespace {

// argv as main() gets it: the program name, then `arguments`.
struct RawArguments {
    explicit RawArguments(const QStringList &arguments)
    {
        bytes.push_back("tossvault-builder");
        for (const QString &argument : arguments)
            bytes.push_back(argument.toUtf8());
        for (QByteArray &b : bytes)
            pointers.push_back(b.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return int(bytes.size()); }
    char **argv() { return pointers.data(); }

    std::vector<QByteArray> bytes;
    std::vector<char *> pointers;
};

// Restores QT_STYLE_OVERRIDE as it was when the test started.
struct StyleOverride {
    StyleOverride() : was_set(qEnvironmentVariableIsSet("QT_STYLE_OVERRIDE")),
                      value(qgetenv("QT_STYLE_OVERRIDE")) {}
    ~StyleOverride()
    {
        if (was_set)
            qputenv("QT_STYLE_OVERRIDE", value);
        else
            qunsetenv("QT_STYLE_OVERRIDE");
    }
    bool was_set;
    QByteArray value;
};

bool near(QRgb pixel, QRgb expected, int tolerance)
{
    return qAbs(qRed(pixel) - qRed(expected)) <= tolerance
        && qAbs(qGreen(pixel) - qGreen(expected)) <= tolerance
        && qAbs(qBlue(pixel) - qBlue(expected)) <= tolerance
        && qAbs(qAlpha(pixel) - qAlpha(expected)) <= tolerance;
}

const QString repo = QStringLiteral(TOSSVAULT_REPO_DIR);
// The program's main() with a hook that prints, once the window mode's event
// loop runs, "key=value" lines: style, scheme (the look's colour scheme
// property), name, display, desktop, icon (PNG in base64), window (class of
// each shown top-level window), label and tip (text and tool tip of each
// shown label), and then closes the window.
const QString probe = QStringLiteral(TOSSVAULT_BUILD_DIR "/tests/app/window_mode_probe");

struct WindowModeReport {
    int exit_code = -1;
    QString out;                          // for failure messages
    QMap<QString, QStringList> values;    // key -> values in printed order
};

// Starts the window mode with `arguments` in `working_dir`, with a private
// home there so that no KDE settings of the user's or the system's are read.
// `style_override` is QT_STYLE_OVERRIDE's value, "-" to leave it unset.
WindowModeReport run_window_mode(const QStringList &arguments, const QByteArray &style_override,
                                 const QString &working_dir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), working_dir);
    env.insert(QStringLiteral("XDG_CACHE_HOME"), working_dir + QStringLiteral("/xdg-cache"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), working_dir + QStringLiteral("/xdg-data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), working_dir + QStringLiteral("/xdg-config"));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), working_dir + QStringLiteral("/xdg-config-dirs"));
    env.remove(QStringLiteral("QT_STYLE_OVERRIDE"));
    if (style_override != "-")
        env.insert(QStringLiteral("QT_STYLE_OVERRIDE"), QString::fromUtf8(style_override));

    WindowModeReport report;
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(working_dir);
    process.start(probe, arguments);
    // Only a hang guard: the probe ends on its own once it has looked.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        report.out = QStringLiteral("did not run to its end: ") + process.errorString();
        return report;
    }
    report.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    report.out = QString::fromUtf8(process.readAllStandardOutput());
    const QStringList lines = report.out.split(u'\n', Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const qsizetype equals = line.indexOf(u'=');
        if (equals > 0)
            report.values[line.left(equals)].append(line.mid(equals + 1));
    }
    if (report.exit_code != 0)
        report.out += QString::fromUtf8(process.readAllStandardError());
    return report;
}

QImage icon_image(const QIcon &icon)
{
    return icon.pixmap(QSize(64, 64), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Sample APKs made once by the project's APK maker: p.apk (Pebble Court),
// w.apk (Driftway 2). Empty when they could not be made.
QString sample_apks()
{
    static QTemporaryDir dir;
    static const bool made = dir.isValid()
        && run_tool(QStringLiteral("python3"),
                    {repo + "/tools/make-sample-apk", "--game", "pebblecourt", "-o",
                     dir.filePath("p.apk")})
        && run_tool(QStringLiteral("python3"),
                    {repo + "/tools/make-sample-apk", "--game", "driftway2", "-o",
                     dir.filePath("w.apk")});
    return made ? dir.path() : QString();
}

} // namespace

class StartupTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void build_mode_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("build");

        QTest::newRow("no arguments") << QStringList{} << false;
        QTest::newRow("alone") << QStringList{"--build"} << true;
        QTest::newRow("after --prepare") << QStringList{"--prepare", "--build"} << true;
        QTest::newRow("as another option's value")
            << QStringList{"--only", "--build", "x.apk"} << true;
        QTest::newRow("with a value attached") << QStringList{"--build=x.apk"} << false;
        QTest::newRow("other case") << QStringList{"--Build", "x.apk"} << false;
        QTest::newRow("an APK path only") << QStringList{"game.apk"} << false;
        QTest::newRow("machine interface") << QStringList{"--play=driftway2"} << false;
    }
    void build_mode()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, build);
        RawArguments raw(arguments);
        QCOMPARE(builder::is_build_mode(raw.argc(), raw.argv()), build);
    }

    void program_name_is_not_an_argument()
    {
        // Position 0 is the program, even if it were named like an option.
        char name[] = "--build";
        char *argv[] = {name, nullptr};
        QVERIFY(!builder::is_build_mode(1, argv));
        char style[] = "-style";
        char *style_argv[] = {style, nullptr};
        StyleOverride keep;
        qunsetenv("QT_STYLE_OVERRIDE");
        QVERIFY(!builder::style_forced(1, style_argv));
    }

    void style_forced_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("environment");  // "-" leaves QT_STYLE_OVERRIDE unset
        QTest::addColumn<bool>("forced");

        QTest::newRow("nothing") << QStringList{} << QByteArray("-") << false;
        QTest::newRow("-style fusion") << QStringList{"-style", "fusion"} << QByteArray("-") << true;
        QTest::newRow("--style fusion") << QStringList{"--style", "fusion"} << QByteArray("-") << true;
        QTest::newRow("-style=fusion") << QStringList{"-style=fusion"} << QByteArray("-") << true;
        QTest::newRow("--style=fusion") << QStringList{"--style=fusion"} << QByteArray("-") << true;
        QTest::newRow("exactly -style=") << QStringList{"-style="} << QByteArray("-") << true;
        QTest::newRow("later argument") << QStringList{"game.apk", "-style", "x"} << QByteArray("-")
                                        << true;
        QTest::newRow("-styles") << QStringList{"-styles"} << QByteArray("-") << false;
        QTest::newRow("-stylesheet=x") << QStringList{"-stylesheet=x"} << QByteArray("-") << false;
        QTest::newRow("-Style") << QStringList{"-Style"} << QByteArray("-") << false;
        QTest::newRow("override set") << QStringList{} << QByteArray("fusion") << true;
        QTest::newRow("override empty") << QStringList{} << QByteArray("") << true;
    }
    void style_forced()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, environment);
        QFETCH(bool, forced);

        StyleOverride keep;
        if (environment == "-")
            qunsetenv("QT_STYLE_OVERRIDE");
        else
            qputenv("QT_STYLE_OVERRIDE", environment);
        RawArguments raw(arguments);
        QCOMPARE(builder::style_forced(raw.argc(), raw.argv()), forced);
    }

    void apk_argument_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QString>("path");

        QTest::newRow("no arguments") << QStringList{} << false << QString();
        QTest::newRow("an APK") << QStringList{"game.apk"} << true << "game.apk";
        QTest::newRow("any extension") << QStringList{"notes.txt"} << true << "notes.txt";
        QTest::newRow("--verbose") << QStringList{"--verbose"} << false << QString();
        QTest::newRow("single dash") << QStringList{"-x"} << true << "-x";
        QTest::newRow("second path ignored") << QStringList{"a.apk", "b.apk"} << true << "a.apk";
        QTest::newRow("option first") << QStringList{"--verbose", "b.apk"} << false << QString();
        QTest::newRow("unchanged") << QStringList{"../x y/Game.APK"} << true << "../x y/Game.APK";
    }
    void apk_argument()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, opened);
        QFETCH(QString, path);

        const std::optional<QString> apk =
            builder::apk_argument(QStringList{"tossvault-builder"} + arguments);
        QCOMPARE(apk.has_value(), opened);
        if (opened)
            QCOMPARE(*apk, path);
    }

    void window_icon_renders_as_drawn()
    {
        const QIcon icon(QStringLiteral(":/builder.svg"));
        QVERIFY(!icon.isNull());
        QVERIFY(!icon.pixmap(QSize(64, 64)).isNull());

        const QImage image = QImage(QStringLiteral(":/builder.svg"))
                                 .convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(image.size(), QSize(256, 256));

        // Outside the rounded square: its corners are cut at radius 56.
        QCOMPARE(qAlpha(image.pixel(2, 2)), 0);
        QCOMPARE(qAlpha(image.pixel(14, 14)), 0);
        QCOMPARE(qAlpha(image.pixel(128, 4)), 0);
        // The vertical gradient, light at the top and dark at the bottom.
        QVERIFY(near(image.pixel(128, 9), qRgb(0x47, 0x9d, 0xe9), 4));
        QVERIFY(near(image.pixel(200, 246), qRgb(0x29, 0x64, 0xcd), 4));
        // Fork: the stem and the left arm, with a band stub across the arm.
        QVERIFY(near(image.pixel(128, 185), qRgb(0x96, 0x5c, 0x30), 3));
        QVERIFY(near(image.pixel(95, 110), qRgb(0x96, 0x5c, 0x30), 3));
        QVERIFY(near(image.pixel(95, 96), qRgb(0x3c, 0x28, 0x1e), 3));
        QVERIFY(near(image.pixel(161, 96), qRgb(0x3c, 0x28, 0x1e), 3));
        // The ball and its highlight, on top of the fork.
        QVERIFY(near(image.pixel(140, 130), qRgb(0xff, 0xaa, 0x28), 3));
        QVERIFY(near(image.pixel(122, 111), qRgb(0xff, 0xd7, 0x78), 3));
        // The ground shadow darkens the gradient below it at 43 % opacity.
        const QRgb ground = image.pixel(60, 226);
        const QRgb shadow = image.pixel(60, 212);
        QVERIFY(qGreen(shadow) < qGreen(ground) - 12);
        QVERIFY(qBlue(shadow) < qBlue(ground) - 20);
    }

    // ---- the window mode as main() runs it ----

    void window_mode_look_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("environment");  // "-" leaves QT_STYLE_OVERRIDE unset
        QTest::addColumn<QString>("style");
        QTest::addColumn<bool>("look");

        QTest::newRow("nothing forced") << QStringList{} << QByteArray("-") << "breeze" << true;
        QTest::newRow("-style fusion")
            << QStringList{"-style", "fusion"} << QByteArray("-") << "fusion" << false;
        QTest::newRow("--style fusion")
            << QStringList{"--style", "fusion"} << QByteArray("-") << "fusion" << false;
        QTest::newRow("-style=fusion")
            << QStringList{"-style=fusion"} << QByteArray("-") << "fusion" << false;
        QTest::newRow("--style=windows")
            << QStringList{"--style=windows"} << QByteArray("-") << "windows" << false;
        // The toolkit's own default then stands.
        QTest::newRow("exactly -style=")
            << QStringList{"-style="} << QByteArray("-") << "fusion" << false;
        QTest::newRow("-styles forces nothing")
            << QStringList{"-styles"} << QByteArray("-") << "breeze" << true;
        QTest::newRow("override windows")
            << QStringList{} << QByteArray("windows") << "windows" << false;
        QTest::newRow("override empty") << QStringList{} << QByteArray("") << "fusion" << false;
        // The style the user forces may be Breeze itself; the look's colour
        // scheme and fonts still stay out.
        QTest::newRow("override breeze")
            << QStringList{} << QByteArray("breeze") << "breeze" << false;
    }
    // The look goes in unless the user forces a style, and the identity and
    // icon are set either way.
    void window_mode_look()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, environment);
        QFETCH(QString, style);
        QFETCH(bool, look);
        QTemporaryDir home;
        QVERIFY(home.isValid());

        const WindowModeReport report = run_window_mode(arguments, environment, home.path());
        QVERIFY2(report.exit_code == 0, qPrintable(report.out));
        QCOMPARE(report.values.value("window"), QStringList{"builder::Window"});

        QCOMPARE(report.values.value("style"), QStringList{style});
        const QStringList scheme = report.values.value("scheme");
        QCOMPARE(scheme.size(), 1);
        QVERIFY2(scheme.first().isEmpty() != look, qPrintable(report.out));

        QCOMPARE(report.values.value("name"), QStringList{"tossvault-builder"});
        QCOMPARE(report.values.value("display"), QStringList{"Tossvault Builder"});
        QCOMPARE(report.values.value("desktop"), QStringList{"tossvault-builder"});
        const QStringList icon = report.values.value("icon");
        QCOMPARE(icon.size(), 1);
        const QImage expected = icon_image(QIcon(QStringLiteral(":/builder.svg")));
        QVERIFY(!expected.isNull());
        QCOMPARE(QImage::fromData(QByteArray::fromBase64(icon.first().toLatin1()), "PNG")
                     .convertToFormat(QImage::Format_ARGB32),
                 expected);
    }

    void window_mode_opens_first_argument_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("opened");  // the path the game card names; empty: no card
        QTest::addColumn<bool>("refused");

        QTest::newRow("no arguments") << QStringList{} << "" << false;
        QTest::newRow("an APK") << QStringList{"p.apk"} << "p.apk" << false;
        QTest::newRow("path passed unchanged") << QStringList{"./p.apk"} << "./p.apk" << false;
        // No test of the extension: an APK by another name is still opened.
        QTest::newRow("any extension") << QStringList{"notes.txt"} << "notes.txt" << false;
        QTest::newRow("second path ignored") << QStringList{"p.apk", "w.apk"} << "p.apk" << false;
        // A refused file is shown as refused; the program keeps running.
        QTest::newRow("missing file") << QStringList{"missing.apk"} << "" << true;
        QTest::newRow("first refused, second ignored")
            << QStringList{"missing.apk", "p.apk"} << "" << true;
        QTest::newRow("single dash is a path") << QStringList{"-x"} << "" << true;
        QTest::newRow("--verbose first") << QStringList{"--verbose", "p.apk"} << "" << false;
        // The toolkit takes its own options out of the argument list first.
        QTest::newRow("after the toolkit's options")
            << QStringList{"-style", "fusion", "p.apk"} << "p.apk" << false;
    }
    void window_mode_opens_first_argument()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, opened);
        QFETCH(bool, refused);
        const QString apks = sample_apks();
        QVERIFY2(!apks.isEmpty(), "tools/make-sample-apk failed");
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(QFile::copy(apks + "/p.apk", home.filePath("p.apk")));
        QVERIFY(QFile::copy(apks + "/w.apk", home.filePath("w.apk")));
        QVERIFY(QFile::copy(apks + "/p.apk", home.filePath("notes.txt")));

        const WindowModeReport report = run_window_mode(arguments, "-", home.path());
        QVERIFY2(report.exit_code == 0, qPrintable(report.out));
        QCOMPARE(report.values.value("window"), QStringList{"builder::Window"});

        const QStringList labels = report.values.value("label");
        QCOMPARE(report.values.value("tip"), opened.isEmpty() ? QStringList{} : QStringList{opened});
        QVERIFY2(labels.contains("Pebble Court") == !opened.isEmpty(), qPrintable(report.out));
        QVERIFY2(!labels.contains("Driftway 2"), qPrintable(report.out));
        QVERIFY2(labels.contains("This file is not an APK, or it is damaged.") == refused,
                 qPrintable(report.out));
    }
};

QTEST_MAIN(StartupTest)
#include "test_startup.moc"
