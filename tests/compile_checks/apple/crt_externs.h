// Stand-in for the macOS header: the process environment as dylibs see it.
#pragma once

extern "C" char*** _NSGetEnviron(void);
