/*
 * Estimates how much a build folder still has to do and turns Ninja status lines into progress of
 * the build phase. estimate_folder reads funcs.hpp, the generated object files and build.ninja;
 * NinjaState::from seeds the running state from that estimate. read_status_line then adds each
 * step's cost by description, and on the first status line replaces the assumed step count with
 * Ninja's own total. Job::on_ninja_line puts the result into phase 3 and the status text.
 */
#include "builder/ninja_progress.h"

#include "builder/job.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace builder {

namespace {

// Expected seconds of the steps the cost model tells apart.
constexpr double recompile_cost = 120;
constexpr double extract_cost = 20;
constexpr double package_cost = 40;
constexpr double link_cost = 15;
constexpr double generated_file_cost = 14;
constexpr double other_step_cost = 1.5;

const QString generated_marker = QStringLiteral("/generated/funcs_");

} // namespace

QString generated_object_path(const QString& build_dir, const QString& id, int index)
{
    // Build folder "/c/build/macos", id "g" and index 7 give
    // "/c/build/macos/games/CMakeFiles/recomp_game_code_g.dir/g/generated/funcs_007.cpp.o"; the
    // index is padded to three digits.
    return build_dir + QStringLiteral("/games/CMakeFiles/recomp_game_code_") + id
        + QStringLiteral(".dir/") + id + QStringLiteral("/generated/funcs_")
        + QStringLiteral("%1").arg(index, 3, 10, QLatin1Char('0')) + QStringLiteral(".cpp.o");
}

Estimate estimate_folder(const QString& build_dir, const QString& id, bool cross)
{
    Estimate e;
    e.recompile = !QFileInfo::exists(build_dir + QStringLiteral("/games/") + id
                                     + QStringLiteral("/generated/funcs.hpp"));
    for (int i = 0; i < generated_file_count; ++i) {
        if (!QFileInfo::exists(generated_object_path(build_dir, id, i)))
            ++e.files_left;
    }
    // A cross build that must recompile gets 120 + 15 + 40 = 175; a local one with funcs.hpp
    // present gets 15.
    e.fixed = (e.recompile ? recompile_cost + link_cost : link_cost) + (cross ? package_cost : 0);
    e.file_work = e.files_left * generated_file_cost;
    // A configured folder is assumed to have 20 other steps, a fresh one 500.
    e.steps = QFileInfo::exists(build_dir + QStringLiteral("/build.ninja")) ? 20 : 500;
    return e;
}

double step_cost(const QString& description)
{
    if (description.startsWith(QLatin1String("Recompiling")))
        return recompile_cost;
    if (description.startsWith(QLatin1String("Extracting")))
        return extract_cost;
    if (description.startsWith(QLatin1String("Packaging")))
        return package_cost;
    // Only links of the game's own targets get link_cost; any other link counts as an ordinary
    // step.
    if (description.startsWith(QLatin1String("Linking"))
        && (description.contains(QLatin1String("tossvault-"))
            || description.contains(QLatin1String("libmain"))))
        return link_cost;
    if (description.contains(generated_marker))
        return generated_file_cost;
    return other_step_cost;
}

QString step_status(const QString& description, const QString& title)
{
    if (description.startsWith(QLatin1String("Recompiling"))
        || description.startsWith(QLatin1String("Extracting"))
        || description.startsWith(QLatin1String("Packaging"))) {
        // "Recompiling game (details)" shows as "Recompiling game".
        const qsizetype paren = description.indexOf(QLatin1String(" ("));
        return paren < 0 ? description : description.left(paren);
    }
    if (description.contains(generated_marker))
        return QStringLiteral("Compiling the recompiled code");
    return QStringLiteral("Building ") + title;
}

NinjaState NinjaState::from(const Estimate& estimate)
{
    NinjaState s;
    s.recompile = estimate.recompile;
    s.files_left = estimate.files_left;
    s.fixed = estimate.fixed;
    s.file_work = estimate.file_work;
    // 128 files left (1792), fixed 175 and 20 steps (30) give a total of 1997.
    s.total = estimate.file_work + estimate.fixed + estimate.steps * other_step_cost;
    return s;
}

std::optional<NinjaStep> read_status_line(NinjaState& state, const QString& line, int jobs)
{
    static const QRegularExpression status_line(QStringLiteral("^\\[(\\d+)/(\\d+)\\] (.*)$"));
    const QRegularExpressionMatch match = status_line.match(line);
    if (!match.hasMatch())
        return std::nullopt;

    NinjaStep step;
    step.description = match.captured(3);
    if (!state.seen) {
        // Ninja's real step count replaces the assumed number of other steps.
        state.seen = true;
        bool fits = false;
        // A total too large for an int counts as 0, which the max below turns into no other steps.
        qint64 n = match.captured(2).toInt(&fits);
        if (!fits)
            n = 0;
        // Other steps are Ninja's total less the generated files, the recompile step when
        // expected, and one more; 200 steps with 128 files and recompile give 70, adding 105 to
        // file_work.
        const qint64 other
            = std::max<qint64>(0, n - state.files_left - (state.recompile ? 1 : 0) - 1);
        state.file_work += double(other) * other_step_cost;
        // The total is rebuilt without the assumed step count, which the real count has replaced.
        state.total = state.file_work + state.fixed;
        // The new weight spreads file work over the jobs and adds the fixed cost, at least 5; file
        // work 1897 with 8 jobs and fixed 175 gives about 412.
        step.weight = std::max(5.0, state.file_work / std::max(jobs, 1) + state.fixed);
    }
    state.done += step_cost(step.description);
    // The fraction can pass 1 when steps cost more than estimated; set_phase caps it.
    step.fraction = state.total > 0 ? state.done / state.total : 0;
    return step;
}

Estimate Job::estimate_build(const QString& build_dir) const
{
    return estimate_folder(build_dir, request.game.id, request.android || request.nintendo_switch);
}

void Job::on_ninja_line(NinjaState& state, const QString& line)
{
    const std::optional<NinjaStep> step = read_status_line(state, line, jobs);
    if (!step)
        return;
    // The weight is present only on the first status line, and the size check leaves a job without
    // phases alone.
    if (step->weight && phases.size() > phase_build)
        phases[phase_build].weight = *step->weight;
    set_phase(phase_build, step->fraction);
    report(step_status(step->description, request.game.title));
}

} // namespace builder
