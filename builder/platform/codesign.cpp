/*
 * Provides the bundle-signing hook as a function that does nothing.
 */
#include "builder/platform/codesign.h"

namespace builder {

bool sign_bundle(const QString& bundle)
{
    Q_UNUSED(bundle);
    return true;
}

} // namespace builder
