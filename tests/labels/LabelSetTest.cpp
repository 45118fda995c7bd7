// The label set: one home for the 99 labels and the style, announcing every
// change once.
#include "labels/model/LabelSet.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace
{
// Keeps a copy of every event in the order of arrival. Kinds reduces them to their kinds, so that
// a whole sequence can be compared at once; slot and origin are checked on the events themselves.
struct Heard {
    std::vector<LabelEvent> events;
    std::vector<LabelEvent::Kind> Kinds() const
    {
        std::vector<LabelEvent::Kind> out;
        for (const auto& e : events)
            out.push_back(e.kind);
        return out;
    }
};

using Kind = LabelEvent::Kind;
} // namespace

TEST(LabelSet, StartsWithTheDesignLabelsAndRefusesUnboundSlots)
{
    LabelSet set;
    for (const SlotBinding& b : SlotBindings) {
        EXPECT_EQ(set.Text(b.Slot), "Name");
        EXPECT_EQ(set.Colour(b.Slot), 0x00FFFFFFu);
    }
    // 36 and 255 have no source. Reading and writing both throw, so a wrong slot is never taken
    // for an empty label.
    EXPECT_THROW(set.Text(36), std::out_of_range);
    EXPECT_THROW(set.SetText(255, "x", EditOrigin::Api), std::out_of_range);
}

TEST(LabelSet, ATextIsAPlaceholderUntilSomethingGivesIt)
{
    LabelSet set;
    EXPECT_TRUE(set.HoldsPlaceholder(0));
    set.SetColour(0, 0x000000FF, EditOrigin::ReadBack); // a colour gives no text
    EXPECT_TRUE(set.HoldsPlaceholder(0));
    EXPECT_FALSE(set.SetText(0, "Name", EditOrigin::ReadBack)); // a record holding "Name": nothing to announce
    EXPECT_FALSE(set.HoldsPlaceholder(0));
    // The mark belongs to one slot: giving slot 0 its text leaves slot 1 a placeholder.
    EXPECT_TRUE(set.HoldsPlaceholder(1));
    // Restoring the defaults counts as giving every bound slot a text.
    set.RestoreDefaults();
    for (const SlotBinding& b : SlotBindings)
        EXPECT_FALSE(set.HoldsPlaceholder(b.Slot)) << b.Slot;
}

TEST(LabelSet, EveryChangeIsAnnouncedOnceAndAnEqualValueNotAtAll)
{
    LabelSet set;
    Heard heard;
    const int id = set.Subscribe([&](const LabelEvent& e) { heard.events.push_back(e); });

    // The result says whether the value changed, which is also whether anything was announced.
    EXPECT_TRUE(set.SetText(5, "Jib", EditOrigin::Web));
    EXPECT_FALSE(set.SetText(5, "Jib", EditOrigin::Web));
    EXPECT_TRUE(set.SetColour(5, 0x000000FF, EditOrigin::Tsl));
    EXPECT_FALSE(set.SetColour(5, 0x000000FF, EditOrigin::Tsl));
    LabelStyle style;
    style.FontSize = 20;
    EXPECT_TRUE(set.SetStyle(style, EditOrigin::Api));
    EXPECT_FALSE(set.SetStyle(style, EditOrigin::Api));
    // Outside a batch each change is followed by its own Settled. Three changes give six events,
    // the three repeats give none, and the changes stand at 0, 2 and 4.
    EXPECT_EQ(heard.Kinds(),
              (std::vector<Kind>{Kind::Text, Kind::Settled, Kind::Colour, Kind::Settled, Kind::Style, Kind::Settled}));
    EXPECT_EQ(heard.events[0].slot, 5);
    EXPECT_EQ(heard.events[0].origin, EditOrigin::Web);
    EXPECT_EQ(heard.events[2].origin, EditOrigin::Tsl);

    // A revision grows with every change of its own slot only.
    const uint64_t five = set.Revision(5), six = set.Revision(6);
    set.SetText(5, "Jib 2", EditOrigin::Api);
    EXPECT_GT(set.Revision(5), five);
    EXPECT_EQ(set.Revision(6), six);

    // The label still changes after this, but the handler is no longer called.
    set.Unsubscribe(id);
    heard.events.clear();
    set.SetText(5, "quiet", EditOrigin::Api);
    EXPECT_TRUE(heard.events.empty());
}

TEST(LabelSet, ABatchSettlesOnceAtItsEnd)
{
    LabelSet set;
    Heard heard;
    set.Subscribe([&](const LabelEvent& e) { heard.events.push_back(e); });
    {
        // A batch lasts as long as its scope. Changes inside it are announced at once; only
        // Settled waits, and it comes when the outermost batch ends. The end of the inner one adds
        // nothing.
        LabelSet::Batch outer(set);
        set.SetText(0, "A", EditOrigin::File);
        {
            LabelSet::Batch inner(set);
            set.SetText(1, "B", EditOrigin::File);
        }
        set.SetColour(2, 0, EditOrigin::File);
        EXPECT_EQ(heard.Kinds(), (std::vector<Kind>{Kind::Text, Kind::Text, Kind::Colour}));
    }
    EXPECT_EQ(heard.Kinds(), (std::vector<Kind>{Kind::Text, Kind::Text, Kind::Colour, Kind::Settled}));
    heard.events.clear();
    {
        // A batch without changes has nothing to settle.
        LabelSet::Batch nothing(set);
    }
    EXPECT_TRUE(heard.events.empty());
}

TEST(LabelSet, DefaultsComeInTheEditorsOrderAndWhite)
{
    LabelSet set;
    // Every label is moved off its default first. An equal value is not announced, so a slot
    // already at its default would be missing from `order`.
    for (const SlotBinding& b : SlotBindings) {
        set.SetText(b.Slot, "x", EditOrigin::Api);
        set.SetColour(b.Slot, 0x00123456, EditOrigin::Api);
    }
    std::vector<int> order;
    // Subscribed after the loop above, so that only the restoring is recorded.
    set.Subscribe([&](const LabelEvent& e) {
        if (e.kind == Kind::Text)
            order.push_back(e.slot);
    });
    set.RestoreDefaults();
    ASSERT_EQ(order.size(), size_t(BoundSlotCount));
    // Inputs, clip players, picture-in-picture and buses; then the boards; then the auxiliary outputs.
    EXPECT_EQ(order.front(), 0);
    // This is not slot order. The first group has 36 + 3 + 8 = 47 slots and ends at index 46, the
    // 36 board channels take 47 to 82, and the 16 auxiliary outputs 83 to 98.
    EXPECT_EQ(order[46], 71);
    EXPECT_EQ(order[47], 200);
    EXPECT_EQ(order[82], 235);
    EXPECT_EQ(order[83], 128);
    EXPECT_EQ(order.back(), 143);
    // The channels are counted across the boards: 206 is the seventh slot from 200.
    EXPECT_EQ(set.Text(206), "In 7");
    EXPECT_EQ(set.Text(62), "ME1PGM"); // no blank, unlike the caption
    for (const SlotBinding& b : SlotBindings)
        EXPECT_EQ(set.Colour(b.Slot), 0x00FFFFFFu);
}
