// The page served while the build holds no label page: it says where the
// interface is.
#include "server/WebAssets.h"

namespace
{
constexpr WebAsset Index{"/index.html", "text/html; charset=utf-8", R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Panelmark</title></head>
<body>
<h1>Panelmark</h1>
<p>This build of panelmark-server carries no label page. The labels are served
as JSON under <code>/api/v1/</code>, with the token that the address of this
page carries after <code>#token=</code> in the header
<code>Authorization: Bearer</code>.</p>
</body>
</html>
)"};
} // namespace

const WebAsset* FindWebAsset(std::string_view path)
{
    return path == "/" || path == Index.path ? &Index : nullptr;
}
