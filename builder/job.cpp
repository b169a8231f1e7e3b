/*
 * Holds the parts of a job that are not build steps themselves: the log file's path and its two
 * fixed lines, logging, phase bookkeeping and progress reports. set_phase records how much of each
 * weighted phase is done, and report sums those weights into one fraction and a time-left figure
 * from time_left, timed by elapsed_seconds. log writes to the file only while it is open, but
 * always emits log_line.
 */
#include "builder/job.h"

#include "builder/folders.h"

#include <algorithm>
#include <cmath>

namespace builder {

Job::Job(Request request, QObject* parent)
    : QObject(parent), request(std::move(request))
{
}

Job::~Job() = default;

QString Job::log_path() const
{
    return log_dir() + QStringLiteral("/last-build.log");
}

QString Job::header_line(const QString& when, const Game& game, const QString& target,
                         int jobs)
{
    // One multi-argument pass: a later .arg() would replace a "%1" that the
    // title brought in instead of the jobs placeholder.
    return QStringLiteral("%1: %2 (%3), %4, %5 parallel jobs")
        .arg(when, game.title, game.version, target, QString::number(jobs));
}

QString Job::todo_line(const Estimate& estimate)
{
    // With recompile set and 128 files this gives "To do: recompile, recompiled files to compile:
    // 128"; without it the first placeholder is empty: "To do: recompiled files to compile: 128".
    return QStringLiteral("To do: %1recompiled files to compile: %2")
        .arg(estimate.recompile ? QStringLiteral("recompile, ") : QString(),
             QString::number(estimate.files_left));
}

void Job::log(const QString& line)
{
    if (log_file.isOpen()) {
        log_file.write(line.toUtf8());
        log_file.write("\n", 1);
        // Flushing after each line puts every line on disk as soon as it is logged, not only when
        // the file is closed.
        log_file.flush();
    }
    Q_EMIT log_line(line);
}

void Job::set_phase(int phase, double fraction)
{
    // The clamp keeps each phase's done share between 0 and its weight.
    fraction = std::clamp(fraction, 0.0, 1.0);
    // Earlier phases count as complete, the given one in part, later ones as not started; phase 3
    // at 0.5 with weights 1, 60, 25, 900, 5 gives done 1, 60, 25, 450, 0.
    for (qsizetype j = 0; j < phases.size(); ++j) {
        Phase& p = phases[j];
        if (j < phase)
            p.done = p.weight;
        else if (j == phase)
            p.done = p.weight * fraction;
        else
            p.done = 0;
    }
}

double Job::elapsed_seconds() const
{
    if (clock)
        return double(clock()) / 1000.0;
    // A report before run() started the clock has taken no time yet; an
    // invalid timer would give a meaningless count.
    if (!timer.isValid())
        return 0;
    return double(timer.elapsed()) / 1000.0;
}

qint64 time_left(double total, double done, double elapsed_seconds)
{
    const double fraction = total > 0 ? done / total : 0;
    // The pace is elapsed seconds per expected second done, held between 0.25 and 6; total 1000,
    // done 100 and elapsed 200 give pace 2 and 900 × 2 = 1800 s left.
    if (done > 0 && elapsed_seconds > 5 && fraction > 0.02) {
        const double pace = std::clamp(elapsed_seconds / done, 0.25, 6.0);
        return qint64(std::trunc((total - done) * pace));
    }
    // Before 5 s have passed or 2 % is done, the expected seconds left are used unscaled, such as
    // 900.
    if (total > 0)
        return qint64(std::trunc(total - done));
    return -1;
}

void Job::report(const QString& text)
{
    if (!text.isEmpty())
        status = text;
    double total = 0;
    double done = 0;
    for (const Phase& p : std::as_const(phases)) {
        total += p.weight;
        done += p.done;
    }
    // An empty text keeps the previous status, so report(QString()) only publishes changed weights
    // and progress.
    const double fraction = total > 0 ? done / total : 0;
    Q_EMIT progress(fraction, status, time_left(total, done, elapsed_seconds()));
}

} // namespace builder
