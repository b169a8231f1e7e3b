// Declaring an optional mod.
//
// A mod source declares each mod once, at namespace scope:
//
//     TOSSVAULT_MOD(identifier, "Name", "What it does, in one sentence.");
//     TOSSVAULT_MOD_OFF(identifier, "Name", "Off unless the user picks it.");
//
// The builder does not compile mods; it reads these declarations as text to
// offer one check box per mod. So keep each declaration to this exact shape:
// the name as one string literal, the description as one or more adjacent
// string literals, nothing but white space (no comments) between the
// arguments, and no space before the opening parenthesis.
//
// A group folder under mods/ whose .cpp file is named after a game id is
// built for that game only; this folder, common/, declares no mods.
#pragma once

namespace tossvault::mods {

struct Declaration {
    const char* name;
    const char* description;
    bool on_by_default;
};

// Records the mod at start-up; gives whether the chosen selection enables it.
bool declare(const Declaration& mod);

// Whether the mod of that name is enabled in this build.
bool enabled(const char* name);

} // namespace tossvault::mods

#define TOSSVAULT_MOD_DECLARE_(identifier, name, description, on)                         \
    [[maybe_unused]] static const bool tossvault_mod_##identifier =                      \
        ::tossvault::mods::declare({name, description, on})

#define TOSSVAULT_MOD(identifier, name, description) \
    TOSSVAULT_MOD_DECLARE_(identifier, name, description, true)
#define TOSSVAULT_MOD_OFF(identifier, name, description) \
    TOSSVAULT_MOD_DECLARE_(identifier, name, description, false)
