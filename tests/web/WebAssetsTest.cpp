/*
 * Holds the page files compiled into the program against the source directory PANELMARK_WEB_DIR,
 * which is read again when the test runs. One test compares the two sides file by file, another
 * probes which request paths the lookup accepts, and the last searches the embedded bodies for
 * references to other origins.
 */
#include "web/WebAssets.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace
{
namespace fs = std::filesystem;

// The page's files in the source tree: what the browser loads, not the build files beside them.
std::map<std::string, std::string> PageFiles()
{
    std::map<std::string, std::string> files;
    // The iterator does not descend, so a file in a subdirectory is not compared.
    for (const auto& entry : fs::directory_iterator(PANELMARK_WEB_DIR)) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".html" || ext == ".css" || ext == ".js")
            files["/" + entry.path().filename().string()] = TempDir::ReadFile(entry.path().string());
    }
    return files;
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
    // With equal counts, finding each file below also proves that the table holds no extra or
    // repeated path.
    EXPECT_EQ(WebAssets().size(), files.size());
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        const WebAsset* asset = FindWebAsset(path);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->path, path);
        EXPECT_EQ(asset->contentType, types.at(fs::path(path).extension().string()));
        EXPECT_EQ(asset->body.size(), bytes.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print both whole files.
        EXPECT_TRUE(asset->body == bytes);
    }
}

TEST(WebAssets, RootIsTheIndexAndNothingElseMatchesLoosely)
{
    // These are pointers: both paths must give the same table entry, not just equal contents.
    EXPECT_EQ(FindWebAsset("/"), FindWebAsset("/index.html"));
    for (const char* path :
         {"", "index.html", "/index", "/INDEX.HTML", "/app.js?v=2", "//app.js", "/web/app.js", "/../web/app.js",
          "/CMakeLists.txt", "/EmbedAssets.cmake", "/WebAssets.h", "/api/v1/labels"})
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
