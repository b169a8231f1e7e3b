/*
 * Camera adjustments that the mod registry switches on or off.
 */
#include "camera.hpp"

TOSSVAULT_MOD(wide_view, "WideView",
              "Widens the view on screens wider than 16:9 instead of cutting off the top and bottom.");

namespace tossvault::mods::camera {

namespace {
constexpr float original_aspect = 16.0f / 9.0f;
}

float field_of_view(float base_degrees, float aspect)
{
    // Screens of 16:9 or narrower keep the base angle.
    if (!enabled("WideView") || aspect <= original_aspect)
        return base_degrees;
    // The angle grows with the width. At 21:9, a 90-degree base gives 90 × 2.333 / 1.778 ≈ 118.1
    // degrees.
    return base_degrees * aspect / original_aspect;
}

float shake_strength(float base)
{
    return enabled("SteadyCamera") ? 0.0f : base;
}

} // namespace tossvault::mods::camera
