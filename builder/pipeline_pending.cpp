// NOT YET DONE: stand-ins for the build pipeline so that the front ends can
// link and start a job. A job started now fails at once. The pipeline's own
// start() and run() replace this file.
#include "builder/job.h"

#include <QThread>

namespace builder {

void Job::start()
{
    QThread* thread = QThread::create([this] { run(); });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
}

void Job::run()
{
    Q_EMIT finished(false, QStringLiteral("The build pipeline is not available yet."), QString());
}

} // namespace builder
