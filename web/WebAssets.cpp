/*
 * Finds a request path by searching the embedded files in order for an exact match.
 */
#include "web/WebAssets.h"

namespace
{
constexpr std::string_view IndexPath = "/index.html";
}

const WebAsset* FindWebAsset(std::string_view path)
{
    if (path == "/")
        path = IndexPath;
    for (const WebAsset& asset : WebAssets())
        if (asset.path == path)
            return &asset;
    return nullptr;
}
