// The one way a build step runs a child process: logged, split into lines,
// and stopped with its whole process group on cancel.
#include "builder/job.h"

#include "builder/platform/process_group.h"

#include <QProcess>

namespace builder {

namespace {

// Splits the child's output into lines as it arrives.
class LineSplitter {
public:
    template <typename Handler>
    void feed(const QByteArray& bytes, Handler&& hand_on)
    {
        buffer.append(bytes);
        qsizetype start = 0;
        for (qsizetype end; (end = buffer.indexOf('\n', start)) >= 0; start = end + 1)
            hand_on(QString::fromUtf8(buffer.constData() + start, end - start).trimmed());
        buffer.remove(0, start);
    }

    QByteArray buffer;  // output whose line feed has not arrived yet
};

} // namespace

int Job::run_process(const QString& program, const QStringList& arguments,
                     const LineHandler& on_line)
{
    log(QStringLiteral("$ ") + program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));

    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    platform::start_in_own_group(process);
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        log(QStringLiteral("cannot start ") + program + QStringLiteral(": ")
            + process.errorString());
        return -1;
    }

    const auto emit_line = [&](const QString& line) {
        log(line);
        if (on_line)
            on_line(line);
    };
    LineSplitter splitter;
    for (;;) {
        process.waitForFinished(200);
        splitter.feed(process.readAll(), emit_line);
        if (process.state() == QProcess::NotRunning)
            break;
        if (cancel.load()) {
            platform::end_group(process);
            return -1;
        }
    }
    // The last line had no line feed; it is handed on as printed.
    if (!splitter.buffer.isEmpty())
        emit_line(QString::fromUtf8(splitter.buffer));
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace builder
