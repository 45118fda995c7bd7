#pragma once
#include "device/DeviceStats.h"
#include "flash/WearLedger.h"

#include <gtest/gtest.h>

// Every page of the sectors the ledger tracks known (unless `everyPageKnown`
// is false: a ledger begun with the chip's counts, before the refreshes came
// round), and counted as the simulator's chip counted it: the engine and the
// chip agree on the rule.
inline void ExpectLedgerCountsAsTheChip(const WearLedger& ledger, const DeviceStats& chip, bool everyPageKnown = true)
{
    const ChipSectors& sectors = ledger.Sectors();
    for (int sector : ledger.Tracked()) {
        EXPECT_EQ(ledger.SectorOperations(sector), chip.operationsBySector[size_t(sector)]) << "sector " << sector;
        for (int32_t p = sectors.First(sector); p < sectors.First(sector) + sectors.Size(sector); ++p) {
            if (everyPageKnown)
                ASSERT_TRUE(ledger.Page(p).known) << "page " << p;
            EXPECT_EQ(ledger.Page(p).sinceRewrite, chip.sinceRewriteByPage[size_t(p)]) << "page " << p;
            EXPECT_EQ(ledger.Page(p).erases, chip.erasesByPage[size_t(p)]) << "page " << p;
        }
    }
}
