#include "server/LabelService.h"

#include "labels/model/Settings.h"
#include "labels/render/FontRasteriser.h"

LabelService::LabelService() : model_(hub_, metrics_), worker_(model_, hub_, metrics_) {}

LabelService::~LabelService()
{
    Stop();
}

SessionResult LabelService::Start(const WorkerOptions& options, std::string& explanation)
{
    faces_ = FontRasteriser::ListFaces();
    const LabelStyle style = StyleOf(LoadStoredSettings(), faces_);
    model_.Edit(
        [&](LabelDocument& store, const FlashContents&) { store.Labels().SetStyle(style, EditOrigin::Editor); });
    model_.SetEditHook([this] { worker_.Edited(); });
    return worker_.Start(options, explanation);
}

void LabelService::Stop()
{
    worker_.Stop();
}
