// snapshot: the labels the device holds, as a picture drawn from the bitmap
// pages and colour records read from it. A label is framed in red when its
// name, in the style of Panelmark.ini, is cut.
#include "cli/Snapshot.h"
#include "cli/Tool.h"
#include "labels/render/Picture.h"
#include "platform/Profile.h"

#include <ostream>

int RunSnapshot(const SnapshotOptions& options, std::ostream& out, std::ostream& err)
{
    ScopedProfileDirectory config(options.link.configDir);
    ScopedStateDirectory state(options.link.stateDir);
    if (const int code = CheckPictureOutput(options.output, err))
        return code;
    LabelStyle style;
    if (const int code = ResolveStyle({}, style, err))
        return code;
    MessagesTo messages(err);
    DeviceSession session;
    LabelStore store;
    store.Labels().SetStyle(style, EditOrigin::File);
    if (const int code = OpenAndRead(options.link, session, store, true, err))
        return code;

    store.Render();
    std::vector<LabelTile> tiles;
    for (const SlotBinding& binding : SlotBindings)
        tiles.push_back(FlashTile(store.Document(), store.Flash(), binding.Slot));
    if (const int code = WritePicture(options.output, DrawLabelSheet(tiles), out, err))
        return code;
    // What was drawn: on standard error when the picture goes to standard output.
    std::ostream& said = Info(options.link, IsStandardOutput(options.output) ? err : out);
    said << options.output << ": the labels of " << tiles.size() << " sources held by " << session.Address() << '\n';
    return ExitSuccess;
}

namespace
{
CommandRun DefineSnapshot(CLI::App& command)
{
    auto options = std::make_shared<SnapshotOptions>();
    command.add_option("-o,--output", options->output, "the PNG picture to write; -: standard output")
        ->required()
        ->type_name("PNG");
    return [options](const LinkOptions& global, std::ostream& out, std::ostream& err) {
        options->link = global;
        return RunSnapshot(*options, out, err);
    };
}
} // namespace

const ToolCommand SnapshotCommand{"snapshot", "draw the labels the device holds as a PNG picture",
                                  UsesConfig | UsesDevice | UsesLink | UsesState, DefineSnapshot};
