#include "web/WebAssets.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

// The page's files in the source tree, by the path they are served at: what
// the browser loads, not the build files beside them.
std::map<std::string, std::string> PageFiles()
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(PANELMARK_WEB_DIR)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".html" || ext == ".css" || ext == ".js"))
            files["/" + fs::relative(entry.path(), PANELMARK_WEB_DIR).generic_string()] =
                TempDir::ReadFile(entry.path().string());
    }
    return files;
}

// The path a module specifier names, seen from the module at `from`; none for
// a specifier a browser cannot load without an import map (a bare name) or one
// that climbs above the root.
std::optional<std::string> ResolveSpecifier(const std::string& from, const std::string& specifier)
{
    std::string path;
    if (specifier.starts_with("/"))
        path = specifier;
    else if (specifier.starts_with("./") || specifier.starts_with("../"))
        path = from.substr(0, from.rfind('/') + 1) + specifier;
    else
        return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (parts.empty())
                return std::nullopt;
            parts.pop_back();
        } else if (part != "." && !part.empty()) {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string resolved;
    for (const std::string& part : parts)
        resolved += "/" + part;
    return resolved;
}

// The modules a page loads: the module scripts of its HTML, and what each
// imports or exports from, followed to the end. `find` gives the body of a
// JavaScript file served at a path, or none.
struct ModuleWalk {
    std::set<std::string> reached;                        // every module found
    std::vector<std::string> missing;                     // "importer: specifier" of each that is not
    std::map<std::string, std::set<std::string>> imports; // module -> the modules it imports
};

ModuleWalk WalkModules(const std::string& html,
                       const std::function<std::optional<std::string>(const std::string&)>& find)
{
    static const std::regex script(R"re(<script\s+type="module"\s+src="([^"]+)")re");
    static const std::regex import(
        R"re((?:^|\n)[ \t]*(?:import\s+(?:[^'";]*?\sfrom\s*)?|export\s+[^'";]*?\sfrom\s*)(['"])([^'"]+)\1)re");
    ModuleWalk walk;
    std::vector<std::pair<std::string, std::string>> queue; // importer, specifier
    for (std::sregex_iterator it(html.begin(), html.end(), script), end; it != end; ++it)
        queue.emplace_back("/index.html", (*it)[1].str());
    while (!queue.empty()) {
        const auto [from, specifier] = queue.back();
        queue.pop_back();
        const std::optional<std::string> path = ResolveSpecifier(from, specifier);
        const std::optional<std::string> body = path ? find(*path) : std::nullopt;
        if (!body) {
            walk.missing.push_back(from + ": " + specifier);
            continue;
        }
        if (from != "/index.html")
            walk.imports[from].insert(*path);
        if (!walk.reached.insert(*path).second)
            continue;
        for (std::sregex_iterator it(body->begin(), body->end(), import), end; it != end; ++it)
            queue.emplace_back(*path, (*it)[2].str());
    }
    return walk;
}

std::optional<std::string> ServedModule(const std::string& path)
{
    const WebAsset* asset = FindWebAsset(path);
    if (!asset || asset->contentType != "text/javascript; charset=utf-8")
        return std::nullopt;
    return std::string(asset->body);
}

TEST(WebAssets, EveryFileOfThePageIsThereByteForByteWithItsType)
{
    const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                      {".css", "text/css; charset=utf-8"},
                                                      {".js", "text/javascript; charset=utf-8"}};
    const auto files = PageFiles();
    ASSERT_TRUE(files.contains("/index.html"));
    ASSERT_TRUE(files.contains("/app.js"));
    ASSERT_TRUE(files.contains("/app.css"));
    ASSERT_TRUE(files.contains("/shared/state.js"));
    // A file of web/ that web/CMakeLists.txt does not list is missing here.
    EXPECT_EQ(WebAssets().size(), files.size());
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        const WebAsset* asset = FindWebAsset(path);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->path, path);
        EXPECT_EQ(asset->contentType, types.at(fs::path(path).extension().string()));
        EXPECT_EQ(asset->body.size(), bytes.size());
        EXPECT_TRUE(asset->body == bytes);
    }
}

// The page loads its script as modules: every module it imports is served as
// JavaScript, and every module served is one the page imports.
TEST(WebAssets, EveryModuleThePageImportsIsServedAndNoOtherIs)
{
    const WebAsset* index = FindWebAsset("/");
    ASSERT_NE(index, nullptr);
    const ModuleWalk walk = WalkModules(std::string(index->body), ServedModule);
    EXPECT_EQ(walk.missing, std::vector<std::string>{});
    std::set<std::string> served;
    for (const WebAsset& asset : WebAssets())
        if (asset.path.ends_with(".js"))
            served.emplace(asset.path);
    EXPECT_EQ(walk.reached, served);
    EXPECT_TRUE(walk.reached.contains("/app.js"));
    EXPECT_TRUE(walk.reached.contains("/panels/labels.js"));
}

// A module that imports itself through others, if any: the chain from it back to it.
std::vector<std::string> ImportCircle(const std::map<std::string, std::set<std::string>>& imports)
{
    std::map<std::string, int> state; // 1: on the chain, 2: done
    std::vector<std::string> chain;
    std::function<bool(const std::string&)> visit = [&](const std::string& module) {
        state[module] = 1;
        chain.push_back(module);
        if (const auto it = imports.find(module); it != imports.end())
            for (const std::string& next : it->second) {
                if (state[next] == 1) {
                    chain.push_back(next);
                    return true;
                }
                if (state[next] == 0 && visit(next))
                    return true;
            }
        chain.pop_back();
        state[module] = 2;
        return false;
    };
    for (const auto& [module, _] : imports)
        if (state[module] == 0 && visit(module)) {
            chain.erase(chain.begin(), std::find(chain.begin(), chain.end(), chain.back()));
            return chain;
        }
    return {};
}

// The modules import downwards: no circle, and what the panels share imports no panel.
TEST(WebAssets, ModulesImportWithoutCircleAndSharedImportsNoPanel)
{
    const WebAsset* index = FindWebAsset("/");
    ASSERT_NE(index, nullptr);
    const ModuleWalk walk = WalkModules(std::string(index->body), ServedModule);
    EXPECT_EQ(ImportCircle(walk.imports), std::vector<std::string>{});
    for (const auto& [module, imported] : walk.imports) {
        if (!module.starts_with("/shared/"))
            continue;
        for (const std::string& path : imported)
            EXPECT_TRUE(path.starts_with("/shared/")) << module << " imports " << path;
    }
    // The check finds a circle where there is one, and names only the modules on it.
    EXPECT_EQ(ImportCircle({{"/0.js", {"/a.js"}}, {"/a.js", {"/b.js"}}, {"/b.js", {"/c.js"}}, {"/c.js", {"/a.js"}}}),
              (std::vector<std::string>{"/a.js", "/b.js", "/c.js", "/a.js"}));
}

// The walk finds what a page would miss: a module not served, at any depth,
// by import, by export ... from and by a bare import, and an import above the root.
TEST(WebAssets, AModuleNotServedIsNamedWithItsImporter)
{
    const std::map<std::string, std::string> files = {
        {"/app.js", "// import './commented.js' is not an import\n"
                    "import {a} from './shared/a.js';\n"
                    "import './panels/gone.js';\n"
                    "import {\n    b,\n} from \"./b.js\";\n"
                    "const text = 'import x from nowhere';\n"},
        {"/shared/a.js", "import {c} from '../shared/c.js';\nexport {d} from '../d.js';\n"
                         "export const a = ['not', 'a', 'module'];\nimport lodash from 'lodash';\n"},
        {"/shared/c.js", "import '../../above.js';\nexport const c = 1;\n"},
    };
    const auto find = [&](const std::string& path) -> std::optional<std::string> {
        const auto it = files.find(path);
        return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const ModuleWalk walk = WalkModules("<script type=\"module\" src=\"/app.js\"></script>\n"
                                        "<script type=\"module\" src=\"/missing-entry.js\"></script>",
                                        find);
    EXPECT_EQ(walk.reached, (std::set<std::string>{"/app.js", "/shared/a.js", "/shared/c.js"}));
    const std::set<std::string> missing(walk.missing.begin(), walk.missing.end());
    EXPECT_EQ(missing,
              (std::set<std::string>{"/index.html: /missing-entry.js", "/app.js: ./panels/gone.js", "/app.js: ./b.js",
                                     "/shared/a.js: ../d.js", "/shared/a.js: lodash", "/shared/c.js: ../../above.js"}));
}

TEST(WebAssets, RootIsTheIndexAndNothingElseMatchesLoosely)
{
    EXPECT_EQ(FindWebAsset("/"), FindWebAsset("/index.html"));
    for (const char* path : {"",
                             "index.html",
                             "/index",
                             "/INDEX.HTML",
                             "/app.js?v=2",
                             "//app.js",
                             "/web/app.js",
                             "/../web/app.js",
                             "/CMakeLists.txt",
                             "/EmbedAssets.cmake",
                             "/WebAssets.h",
                             "/api/v1/labels",
                             "/panels",
                             "/panels/",
                             "panels/labels.js",
                             "/panels//labels.js",
                             "/panels/./labels.js",
                             "/shared/../app.js",
                             "/labels.js",
                             "/panels/labels.js/",
                             "/Panels/labels.js"})
        EXPECT_EQ(FindWebAsset(path), nullptr) << path;
}

// The page runs where no network may be reachable: it refers to nothing outside its own origin.
TEST(WebAssets, ThePageLoadsNothingFromAnotherOrigin)
{
    // A plain text search, so an outside address fails even inside a comment.
    for (const WebAsset& asset : WebAssets()) {
        SCOPED_TRACE(asset.path);
        for (const char* outside : {"http://", "https://", "url(//", "src=\"//", "href=\"//", "@import"})
            EXPECT_EQ(asset.body.find(outside), std::string_view::npos) << outside;
    }
}

} // namespace
