// The C++ compiler that the game build will use. CMake takes the one that
// CXX names, else the first of c++, g++ and clang++ on the search path, so
// the check looks exactly there. Nothing is installed when none is found:
// the user is told what is missing.
#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace builder::platform {

// The compiler CMake would choose in `environment`: the first word of CXX
// (CMake reads the rest as flags), looked up on the search path unless it is
// a path, else c++, g++ or clang++ from the search path. Empty when there is
// none.
QString cxx_compiler(const QProcessEnvironment& environment);

// Whether a C++ compiler is there and runs ("--version" ends with 0). On
// false `error` holds a sentence for the user naming what is missing.
// The compiler runs with `environment` as its whole environment, is waited
// for without a time limit, and its output is not kept.
bool check_cxx_compiler(const QProcessEnvironment& environment, QString& error);

} // namespace builder::platform
