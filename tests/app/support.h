// Helpers shared by the front ends' tests.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Runs a helper program (the sample APK maker, the tool-cache seeder) to its
// end; `output` gets its merged output, which makes a failure message say why.
inline bool run_tool(const QString &tool, const QStringList &arguments,
                     QString *output = nullptr, int timeout_ms = 120000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(tool, arguments);
    const bool ok = process.waitForFinished(timeout_ms)
        && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return ok;
}
