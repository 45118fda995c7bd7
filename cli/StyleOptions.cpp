/*
 * Adds the label style options to a command and turns what the user typed into overrides. AddTo
 * registers six options that write into the members of a shared StyleOptions object and keeps the
 * parser's handle of each in options_. After parsing, Overrides asks those handles which options
 * were given and copies just their values, so the rest stay with the configured style.
 */
#include "cli/StyleOptions.h"
#include "labels/model/Style.h"
#include "platform/HelpFormat.h"

#include <CLI/CLI.hpp>

const char* const LabelFileHelp = R"(A label-set file is CSV (UTF-8): the header line slot,source,text,colour and one
row per source, e.g. 62,ME1 PGM,Studio A,#FFFF00; a row may name its source by
slot or by caption alone (,ME1 PGM,Studio A,#FFFF00).)";

std::shared_ptr<StyleOptions> StyleOptions::AddTo(CLI::App& command)
{
    // The parser stores references to the members, so the caller must keep the returned pointer
    // until parsing and Overrides are done.
    auto style = std::make_shared<StyleOptions>();
    const char* group = "Style options (default: Panelmark.ini)";
    using namespace StyleSettings;
    auto range = [](const auto& setting) { return WholeNumberIn(setting.Min, setting.Max); };
    // The index in options_ is the only link between an option and its member: Overrides tests the
    // same numbers 0 to 5, so both lists must change together.
    style->options_[0] = command.add_option("--font", style->font_, "font face name")->type_name("NAME")->group(group);
    style->options_[1] =
        command
            .add_option("--size", style->size_,
                        "font size in points, " + std::to_string(FontSize.Min) + " to " + std::to_string(FontSize.Max))
            ->type_name("PT")
            ->check(range(FontSize))
            ->group(group);
    // The "!" makes --no-bold store false in the same flag, and either spelling counts as given.
    style->options_[2] = command.add_flag("--bold,!--no-bold", style->bold_, "bold or regular weight")->group(group);
    style->options_[3] = command
                             .add_option("--adjust", style->adjust_,
                                         "pixels added to the text's vertical position, " +
                                             std::to_string(FontAdjust.Min) + " to " + std::to_string(FontAdjust.Max))
                             ->type_name("PX")
                             ->check(range(FontAdjust))
                             ->group(group);
    style->options_[4] =
        command.add_flag("--fixed,!--no-fixed", style->fixed_, "fixed background width, or following the text")
            ->group(group);
    style->options_[5] = command
                             .add_option("--width", style->width_,
                                         "fixed background width in pixels, " + std::to_string(BkgdWidth.Min) + " to " +
                                             std::to_string(BkgdWidth.Max))
                             ->type_name("PX")
                             ->check(range(BkgdWidth))
                             ->group(group);
    return style;
}

StyleOverrides StyleOptions::Overrides() const
{
    // The count decides, not the value: --no-bold leaves bold_ false, just as giving no option
    // does, yet it must become an override.
    auto given = [this](int i) { return options_[i]->count() > 0; };
    StyleOverrides o;
    if (given(0))
        o.font = font_;
    if (given(1))
        o.size = size_;
    if (given(2))
        o.bold = bold_;
    if (given(3))
        o.adjust = adjust_;
    if (given(4))
        o.fixed = fixed_;
    if (given(5))
        o.width = width_;
    return o;
}
