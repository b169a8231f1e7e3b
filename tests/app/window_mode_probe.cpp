// The program's own main(), built with a hook that looks at the window mode
// once its event loop runs: it prints the application's style, look and
// identity and what the shown window holds, then closes the window so that
// main() returns. The tests start it like the program itself.
//
// The headers that main.cpp includes come first, so that renaming `main`
// below reaches main.cpp's own definition only.
#include "app/cli.h"
#include "app/look.h"
#include "app/machine.h"
#include "app/startup.h"
#include "app/window.h"
#include "builder/folders.h"

#include <QApplication>
#include <QBuffer>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMetaObject>
#include <QStyle>
#include <QThread>

#include <cstdio>

#define main program_main
#include "app/main.cpp"
#undef main

namespace {

void print(const char *key, const QString &value)
{
    std::printf("%s=%s\n", key, value.toUtf8().constData());
}

// The window icon as PNG bytes at one size, so that the test can set it
// against its own rendering of the resource.
QString icon_png(const QIcon &icon)
{
    if (icon.isNull())
        return {};
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    icon.pixmap(QSize(64, 64), 1.0).toImage().save(&buffer, "PNG");
    return QString::fromLatin1(png.toBase64());
}

void report()
{
    print("style", QApplication::style()->name());
    print("scheme", qApp->property("KDE_COLOR_SCHEME_PATH").toString());
    print("name", QCoreApplication::applicationName());
    print("display", QGuiApplication::applicationDisplayName());
    print("desktop", QGuiApplication::desktopFileName());
    print("icon", icon_png(QApplication::windowIcon()));

    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (!window->isVisible())
            continue;
        print("window", QString::fromLatin1(window->metaObject()->className()));
        // What the window shows: the game card or a refusal, with the card
        // title's tool tip naming the opened path.
        const QList<QLabel *> labels = window->findChildren<QLabel *>();
        for (QLabel *label : labels) {
            if (!label->isVisible())
                continue;
            if (!label->text().isEmpty())
                print("label", label->text());
            if (!label->toolTip().isEmpty())
                print("tip", label->toolTip());
        }
    }
    std::fflush(stdout);
}

// Runs inside main()'s event loop: anything earlier would see the window
// before main() has opened the argument.
void inspect()
{
    if (QThread::currentThread()->loopLevel() == 0) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), &inspect, Qt::QueuedConnection);
        return;
    }
    report();
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows)
        window->close();
}

void hook()
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), &inspect, Qt::QueuedConnection);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(hook)

int main(int argc, char **argv)
{
    return program_main(argc, argv);
}
