// Display mods shared by all games.
#include "../common/tossvault_mod.hpp"

TOSSVAULT_MOD_OFF(show_fps, "ShowFps", "Shows the frame rate in a corner of the screen.");

TOSSVAULT_MOD_OFF(uncapped_frame_rate, \
                  "UncappedFrameRate", \
                  "Draws as many frames as the display shows " \
                  "instead of the original 30 a second.");

namespace tossvault::mods::display {

bool frame_counter_visible()
{
    return enabled("ShowFps");
}

// Frames a second to aim for, given the display's refresh rate.
int target_frame_rate(int refresh_rate)
{
    return enabled("UncappedFrameRate") ? refresh_rate : 30;
}

} // namespace tossvault::mods::display
