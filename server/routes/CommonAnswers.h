#pragma once
// What the routes of several resources answer alike: the labels as JSON,
// pictures, and labels set as one batch and then written (a show's recall,
// a write's revert).
#include "labels/render/Picture.h"
#include "server/routes/Handler.h"
#include "server/store/ServerStore.h"
#include "server/switcher/DeviceWorker.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

class LabelModel;
struct RouterReport;

// {"labels": [every label in slot order]}, each with its bitmap when asked.
nlohmann::json AllLabelsJson(LabelModel& model, bool bitmaps);
// The tiles as a PNG sheet of `columns`.
void SendPicture(httplib::Response& response, const std::vector<LabelTile>& tiles, int columns = SheetColumns);

// Each TSL input's state, as the parts the HTTP server does not know give
// it; none without TSL.
std::vector<TslInputStatus> TslInputsOf(const RouteContext& context);
// Every router's state, as the server gives them; none without routers.
std::vector<RouterReport> RoutersOf(const RouteContext& context);

// {"slot", "source", "text", "colour"}
nlohmann::json SlotLabelJson(const SlotLabel& label);

// The labels (and the style, as JSON) set in one batch as `origin` made
// them, then a write of what changed: 202 with the number of labels changed
// and the write (null when the device did not take it, with the reason in
// "writeRefused": what changed stays pending).
void ApplyAndWrite(const RouteContext& context, const ApiRequest& request, const std::vector<SlotLabel>& labels,
                   const std::optional<std::string>& styleJson, const std::string& origin, httplib::Response& response);
