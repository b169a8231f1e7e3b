// The start-up decisions taken from the raw command line, and the window icon.
#include "app/cli.h"
#include "app/startup.h"

#include <QIcon>
#include <QImage>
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
};

QTEST_MAIN(StartupTest)
#include "test_startup.moc"
