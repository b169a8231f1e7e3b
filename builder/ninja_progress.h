// The cost model of a game build: what a build folder still has to do, and
// how Ninja's "[finished/total] description" lines advance it. Costs are
// expected seconds per build step.
#pragma once

#include <QString>

#include <optional>

namespace builder {

// The work left in a build folder.
struct Estimate {
    bool recompile = false;  // the generated funcs.hpp is missing
    int files_left = 0;      // generated sources without an object file, 0 to 128
    double fixed = 0;        // 135 with recompile else 15, plus 40 when cross
    double file_work = 0;    // files_left * 14
    int steps = 0;           // assumed other steps: 20 once configured, else 500
};

// The number of generated sources the recompiler writes for a game.
inline constexpr int generated_file_count = 128;

// What `build_dir` of the game `id` still has to do; reads only the file
// system. `cross` adds the packaging of an Android or Switch build.
Estimate estimate_folder(const QString& build_dir, const QString& id, bool cross);

// The object file of generated source `index` (0 to 127) in `build_dir`.
QString generated_object_path(const QString& build_dir, const QString& id, int index);

// The expected seconds of one build step, by its description.
double step_cost(const QString& description);

// The status text shown while a step with this description runs.
QString step_status(const QString& description, const QString& title);

// The working state of one build, shared with its status-line handler.
struct NinjaState {
    bool seen = false;  // a status line has been handled
    bool recompile = false;
    int files_left = 0;
    double fixed = 0;
    double file_work = 0;
    double total = 0;  // denominator of the build phase's fraction
    double done = 0;   // sum of the costs of the handled lines

    static NinjaState from(const Estimate& estimate);
};

// What one status line does to the build phase.
struct NinjaStep {
    QString description;
    std::optional<double> weight;  // the phase's new weight, on the first line only
    double fraction = 0;           // the phase's fraction done, before capping
};

// Reads one output line of the build. Lines that are not Ninja status lines
// (compiler output, CMake's own lines) give nothing and leave `state` alone.
std::optional<NinjaStep> read_status_line(NinjaState& state, const QString& line, int jobs);

} // namespace builder
