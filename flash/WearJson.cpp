/*
 * Turns finished WearFigures into one JSON object: the busiest page and the sector list are built
 * first, then joined with the plain figures and the texts from Summary and Warning.
 */
#include "flash/WearJson.h"

#include <cmath>

nlohmann::json WearJson(const WearFigures& f)
{
    // Stays null while busiestPage is -1, so a reader must expect null instead of an object.
    nlohmann::json busiest = nullptr;
    if (f.busiestPage >= 0)
        busiest = {{"page", f.busiestPage},
                   {"sector", f.busiestSector},
                   {"erases", f.busiestErases},
                   {"recentErases", f.recentErases},
                   {"recentHours", std::round(f.recentHours * 10) / 10},
                   {"erasesPerHour", std::round(f.erasesPerHour * 100) / 100},
                   {"lifeYears", f.lifeYears ? nlohmann::json(std::round(*f.lifeYears * 100) / 100) : nullptr}};
    // An explicit array, so that no sectors gives [] where a default json value would give null.
    nlohmann::json sectors = nlohmann::json::array();
    for (const SectorWearFigures& s : f.sectors)
        sectors.push_back({{"sector", s.name},
                           {"firstPage", s.firstPage},
                           {"pages", s.pages},
                           {"operations", s.operations},
                           {"oldestPage", s.oldestPage},
                           {"unknownPages", s.unknownPages}});
    const std::string warning = f.Warning();
    // Rounding can mislead: 23.96 counted hours go out as 24, though Projects() is still false.
    return {{"ledger", f.ledger},
            {"countedHours", std::round(f.countedHours * 10) / 10},
            {"projectionHours", LifeProjectionHours},
            {"summary", f.Summary()},
            {"disturbLimit", f.disturbLimit},
            {"endurance", f.endurance},
            {"refreshes", f.refreshes},
            {"busiestPage", busiest},
            {"warningPercent", f.warningPercent},
            {"warning", warning.empty() ? nullptr : nlohmann::json(warning)},
            {"sectors", sectors}};
}
