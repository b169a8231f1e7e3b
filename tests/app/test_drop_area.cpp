// The drop area: what a click and the keys run, and how it paints itself in
// the normal and the highlighted state.
#include "app/drop_area.h"

#include <QImage>
#include <QKeyEvent>
#include <QPalette>
#include <QTest>

namespace {

// Counts the key presses that the area passes on to its parent.
class KeyCatcher : public QWidget
{
public:
    int passed = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        ++passed;
        event->accept();
    }
};

// A palette whose roles are told apart easily in the pixels.
QPalette test_palette()
{
    QPalette palette;
    palette.setColor(QPalette::Base, QColor(250, 250, 250));
    palette.setColor(QPalette::Mid, QColor(90, 90, 90));
    palette.setColor(QPalette::Highlight, QColor(30, 100, 200));
    palette.setColor(QPalette::Text, QColor(200, 0, 0));
    palette.setColor(QPalette::PlaceholderText, QColor(0, 160, 0));
    palette.setColor(QPalette::Window, QColor(0, 0, 0));
    return palette;
}

bool near(QColor a, QColor b, int tolerance = 6)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

// Rows of `image` (within [from, to]) that hold a pixel close to `colour`.
QList<int> rows_with(const QImage& image, QColor colour, int from, int to)
{
    QList<int> rows;
    for (int y = from; y <= to; ++y) {
        for (int x = 10; x < image.width() - 10; ++x) {
            if (near(image.pixelColor(x, y), colour, 40)) {
                rows << y;
                break;
            }
        }
    }
    return rows;
}

} // namespace

class DropAreaTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void set_up_for_use()
    {
        builder::DropArea area;
        QCOMPARE(area.minimumHeight(), 150);
        QCOMPARE(area.cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(area.accessibleName(), QStringLiteral("Choose an APK"));
        QCOMPARE(area.focusPolicy(), Qt::StrongFocus);
        QVERIFY(!area.highlight);
        QVERIFY(!area.on_click);
        QVERIFY(!area.acceptDrops());
    }

    void clicks_data()
    {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<QPoint>("where");
        QTest::newRow("left, middle") << Qt::LeftButton << QPoint(150, 75);
        QTest::newRow("right") << Qt::RightButton << QPoint(150, 75);
        QTest::newRow("middle button, corner") << Qt::MiddleButton << QPoint(1, 1);
    }
    void clicks()
    {
        QFETCH(Qt::MouseButton, button);
        QFETCH(QPoint, where);
        builder::DropArea area;
        area.resize(300, 150);
        int clicked = 0;
        area.on_click = [&] { ++clicked; };
        QTest::mouseClick(&area, button, {}, where);
        QCOMPARE(clicked, 1);
        // Only the release counts: a press alone runs nothing.
        QTest::mousePress(&area, button, {}, where);
        QCOMPARE(clicked, 1);
        QTest::mouseRelease(&area, button, {}, where);
        QCOMPARE(clicked, 2);
    }

    void click_without_callback()
    {
        builder::DropArea area;
        area.resize(300, 150);
        QTest::mouseClick(&area, Qt::LeftButton);  // must simply do nothing
        QVERIFY(!area.on_click);
    }

    void keys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<bool>("runs");
        QTest::newRow("Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers{} << true;
        QTest::newRow("Space") << int(Qt::Key_Space) << Qt::KeyboardModifiers{} << true;
        QTest::newRow("keypad Enter")
            << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier) << false;
        QTest::newRow("Escape") << int(Qt::Key_Escape) << Qt::KeyboardModifiers{} << false;
        QTest::newRow("letter") << int(Qt::Key_A) << Qt::KeyboardModifiers{} << false;
    }
    void keys()
    {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(bool, runs);

        KeyCatcher parent;
        auto* area = new builder::DropArea(&parent);
        int clicked = 0;
        area->on_click = [&] { ++clicked; };
        QTest::keyClick(area, Qt::Key(key), modifiers);
        QCOMPARE(clicked, runs ? 1 : 0);
        // A key the area does not take goes on to QWidget, which passes it up.
        QCOMPARE(parent.passed, runs ? 0 : 1);
    }

    void keys_without_callback_pass_on()
    {
        KeyCatcher parent;
        auto* area = new builder::DropArea(&parent);
        QTest::keyClick(area, Qt::Key_Return);
        QTest::keyClick(area, Qt::Key_Space);
        QCOMPARE(parent.passed, 2);
    }

    void paints_data()
    {
        QTest::addColumn<bool>("highlight");
        QTest::addColumn<QColor>("border");
        QTest::addColumn<QColor>("inside");
        const QPalette palette = test_palette();
        QTest::newRow("normal") << false << palette.color(QPalette::Mid)
                                << palette.color(QPalette::Base);
        QTest::newRow("highlighted") << true << palette.color(QPalette::Highlight)
                                     << palette.color(QPalette::Highlight).lighter(190);
    }
    void paints()
    {
        QFETCH(bool, highlight);
        QFETCH(QColor, border);
        QFETCH(QColor, inside);

        builder::DropArea area;
        area.setPalette(test_palette());
        area.setAutoFillBackground(true);
        area.resize(300, 150);
        area.highlight = highlight;
        const QImage image = area.grab().toImage();

        // Inside, away from the texts.
        QVERIFY(near(image.pixelColor(20, 20), inside));
        QVERIFY(near(image.pixelColor(280, 130), inside));
        // The 2-pixel pen runs along x = 2 (from 1 to 3); it is dashed, so
        // some of the left edge is border and some shows the fill.
        int border_pixels = 0;
        int gap_pixels = 0;
        for (int y = 20; y < 130; ++y) {
            const QColor c = image.pixelColor(2, y);
            border_pixels += near(c, border, 30);
            gap_pixels += near(c, inside, 30) || near(c, QColor(0, 0, 0), 30);
        }
        QVERIFY2(border_pixels > 20, qPrintable(QString::number(border_pixels)));
        QVERIFY2(gap_pixels > 10, qPrintable(QString::number(gap_pixels)));
        // Outside the rounded corner the window's background shows.
        QVERIFY(near(image.pixelColor(0, 0), QColor(0, 0, 0), 30));
    }

    void texts_sit_around_the_middle()
    {
        builder::DropArea area;
        area.setPalette(test_palette());
        area.resize(400, 150);
        const QImage image = area.grab().toImage();

        // The bold line ends in the band 0..78 (bottom-aligned), the hint
        // starts in the band 85..149 (top-aligned).
        const QList<int> title = rows_with(image, QColor(200, 0, 0), 0, 149);
        const QList<int> hint = rows_with(image, QColor(0, 160, 0), 0, 149);
        QVERIFY(!title.isEmpty());
        QVERIFY(!hint.isEmpty());
        QVERIFY2(title.last() <= 78 && title.last() >= 66, qPrintable(QString::number(title.last())));
        QVERIFY2(hint.first() >= 85 && hint.first() <= 92, qPrintable(QString::number(hint.first())));
        QVERIFY(hint.last() < 120);
        // The bold line is the larger one.
        QVERIFY(title.last() - title.first() > hint.last() - hint.first());

        // Both centred: as much room left as right of the ink.
        for (const QColor& colour : {QColor(200, 0, 0), QColor(0, 160, 0)}) {
            int left = image.width();
            int right = -1;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (near(image.pixelColor(x, y), colour, 40)) {
                        left = std::min(left, x);
                        right = std::max(right, x);
                    }
            QVERIFY(right > left);
            QVERIFY2(qAbs(left - (image.width() - 1 - right)) <= 4,
                     qPrintable(QStringLiteral("%1 %2").arg(left).arg(right)));
        }
    }
};

QTEST_MAIN(DropAreaTest)
#include "test_drop_area.moc"
