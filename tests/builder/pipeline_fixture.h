// What the end-to-end tests of the build job share: a seeded tool cache, the
// sample APKs, and a job run on its worker thread to its very end.
#pragma once

#include "builder/job.h"

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>

namespace fixture {

QString repo_dir();

// Runs a program to its end (two minutes at most); true when it exited with
// 0. Its merged output goes to `output` when given, and to the test log on
// failure.
bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr,
         const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// tools/seed-tool-cache into `cache`.
bool seed_tool_cache(const QString& cache);

// tools/make-sample-apk for `game` (driftway2 or pebblecourt) into `path`.
bool make_sample_apk(const QString& game, const QString& path,
                     const QStringList& extra_arguments = {});

// The sample game of that id from the source tree's catalogue.
builder::Game sample_game(const QString& id);

// Points HOME (and with it the Applications and Downloads folders) into
// `home`, so that no result lands in the real home folder.
void use_home(const QString& home);

// The devkitPro lists come from a fixed server; a proxy that refuses every
// connection makes the tests behave like a computer without a network.
void refuse_network();

struct Progress {
    double fraction = 0;
    QString status;
    qint64 eta = 0;
};

struct Outcome {
    bool finished = false;  // `finished` arrived and the worker thread ended
    int finished_count = 0;
    bool ok = false;
    QString message;
    QString result_path;
    QStringList lines;           // log_line, in order
    QList<Progress> progress;    // progress, in order
    QStringList signal_order;    // "progress", "log_line", "finished"
    double seconds = 0;          // from start() to `finished`
    double cancel_to_finished = -1;  // seconds from the cancel to `finished`
    QList<builder::Phase> phases;    // the job's phases after the run
};

// Builds `request` with a job started on its own worker thread, waiting for
// `finished` (ten minutes at most, then the job is cancelled) and for the
// worker to end (a minute more at most: a worker still running then ends the
// test program with a message, as the job it runs on cannot be destroyed).
// `cancel_when` is asked on every progress signal; true sets the cancel flag.
Outcome run_job(builder::Request request,
                const std::function<bool(const Progress&)>& cancel_when = {});

// Checks (with QtTest's macros) that `outcome` finished once, that the log
// file holds exactly the emitted lines (a message with line feeds spans
// several lines of the file), that its header names `target` and the job
// count, and that the last line is `last_line`.
void check_log(const Outcome& outcome, const QString& target, const QString& last_line);
#define CHECK_LOG(outcome, target, last_line)                       \
    do {                                                            \
        fixture::check_log(outcome, target, last_line);             \
        if (QTest::currentTestFailed())                             \
            return;                                                 \
    } while (false)

// Writes `bytes` to `path`, creating its folders; `executable` lets
// everyone run it.
bool write_file(const QString& path, const QByteArray& bytes, bool executable = false);

// The lines of a UTF-8 text file, without their line feeds.
QStringList file_lines(const QString& path);

// Processes (other than this one) whose working folder or command line lies
// below `folder`.
QList<qint64> processes_below(const QString& folder);

} // namespace fixture
