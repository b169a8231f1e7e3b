// The optional mods declared in a game source tree's mods/ folder.
#pragma once

#include <QList>
#include <QString>

namespace builder {

struct Mod {
    QString name;
    QString description;
    bool on_by_default = true;  // TOSSVAULT_MOD: true, TOSSVAULT_MOD_OFF: false
};

// The mods that apply to the game `game_id`, sorted by name (UTF-16 code
// units, case-sensitive). Never fails: what cannot be read gives fewer mods.
QList<Mod> load_mods(const QString& source, const QString& game_id);

} // namespace builder
