// Camera mods shared by all games.
#pragma once

#include "../common/tossvault_mod.hpp"

TOSSVAULT_MOD_OFF(steady_camera, "SteadyCamera",
                  "Turns off the \"shake\" of the camera "
                  "on hits and landings.");

namespace tossvault::mods::camera {

// Horizontal field of view in degrees for a screen of this aspect ratio.
float field_of_view(float base_degrees, float aspect);

// How strongly the camera shakes, 0 for not at all.
float shake_strength(float base);

} // namespace tossvault::mods::camera
