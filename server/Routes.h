#pragma once
#include "labels/render/Picture.h"
#include "server/DeviceWorker.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <vector>

class LabelModel;
class LabelService;
class Router;
struct ApiRequest;
struct BodyError;

// The labels: JSON, the label-set file and pictures.
void AddLabelRoutes(Router& router, LabelService& service);
// The style, the fonts, the device, writes and reads. `insecure`: the token
// crosses the network in clear (GET /api/v1/device says so). `tsl`: the
// device's TSL inputs, its "tsl" (null without any).
void AddDeviceRoutes(Router& router, LabelService& service, bool insecure = false,
                     std::function<nlohmann::json()> tsl = {});

// The answer to a request that the device worker did not take.
void SendRefusal(httplib::Response& response, Refusal refusal, const DeviceStatus& device);

// {"labels": [every label in slot order]}, each with its bitmap when asked.
nlohmann::json AllLabelsJson(LabelModel& model, bool bitmaps);
// Whether a request asks for the labels' bitmaps ("?bitmap=1"; "0" or none:
// not); false with the error for another value.
bool WantsBitmaps(const ApiRequest& request, bool& wanted, BodyError& error);
// The tiles as a PNG sheet of `columns`.
void SendPicture(httplib::Response& response, const std::vector<LabelTile>& tiles, int columns = SheetColumns);
