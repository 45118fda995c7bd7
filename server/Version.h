#pragma once

// The version the programs show, from the project's version in CMake.
inline constexpr const char* ServerVersion = PANELMARK_VERSION;
