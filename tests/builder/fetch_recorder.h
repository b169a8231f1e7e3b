// Records what a download or an install reports through its FetchContext.
#pragma once

#include "builder/downloads.h"

#include <QList>
#include <QPair>
#include <QStringList>

#include <atomic>

namespace fixtures {

struct Recorder {
    QStringList status;
    QList<QPair<qint64, qint64>> progress; // (received, total), in order

    builder::FetchContext context(const std::atomic<bool>* cancel = nullptr)
    {
        builder::FetchContext ctx;
        ctx.cancel = cancel;
        ctx.status = [this](const QString& line) { status.append(line); };
        ctx.progress = [this](qint64 received, qint64 total) { progress.append({received, total}); };
        return ctx;
    }
};

} // namespace fixtures
