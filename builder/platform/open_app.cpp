#include "builder/platform/open_app.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QXmlStreamReader>

namespace builder::platform {

namespace {

// The <string> that follows <key>`key`</key> in a property list.
QString plist_string(const QString& path, const QString& key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QXmlStreamReader xml(&file);
    bool after_key = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QStringLiteral("key")) {
            after_key = xml.readElementText() == key;
            continue;
        }
        // The element after the key is its value, whatever its type.
        if (after_key)
            return xml.name() == QStringLiteral("string") ? xml.readElementText() : QString();
    }
    return QString();
}

} // namespace

QString bundle_executable(const QString& bundle)
{
    const QString name = plist_string(bundle + QStringLiteral("/Contents/Info.plist"),
                                      QStringLiteral("CFBundleExecutable"));
    // The name comes from a file on disk: it must stay inside Contents/MacOS.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QStringLiteral(".")
        || name == QStringLiteral(".."))
        return QString();
    return bundle + QStringLiteral("/Contents/MacOS/") + name;
}

bool open_app(const QString& path)
{
    const QFileInfo target(path);
    const QString program = target.isDir() ? bundle_executable(target.absoluteFilePath())
                                           : target.absoluteFilePath();
    const QFileInfo executable(program);
    if (program.isEmpty() || !executable.isFile() || !executable.isExecutable())
        return false;
    return QProcess::startDetached(program, {}, QDir::currentPath());
}

} // namespace builder::platform
