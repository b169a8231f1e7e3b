// The ad-hoc signature of an application bundle. Programs on this platform
// need no signature to run, so there is nothing to do.
#pragma once

#include <QString>

namespace builder {

// Signs the bundle at `bundle`; always succeeds here, without effect.
bool sign_bundle(const QString& bundle);

} // namespace builder
