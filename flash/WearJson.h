#pragma once
#include "flash/FlashWear.h"

#include <nlohmann/json.hpp>

// The wear figures as JSON, one form for every front end (the tool's
// identify --json and the server's device).
nlohmann::json WearJson(const WearFigures& figures);
