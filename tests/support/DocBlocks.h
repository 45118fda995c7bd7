#pragma once
// The fenced code blocks of a Markdown document, as a reader pastes them.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

struct DocBlock {
    int line = 0;        // of its opening fence
    std::string text;    // its lines, each ending in a line end
    std::string skipped; // why, for one whose line says "# not run by the tests: ..."
};

// The blocks fenced as "```language" in the file at `path`, in order.
inline std::vector<DocBlock> FencedBlocks(const std::string& path, const std::string& language)
{
    std::vector<DocBlock> blocks;
    std::ifstream in(path);
    std::optional<DocBlock> open;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!open) {
            if (line == "```" + language)
                open = DocBlock{number, "", ""};
            continue;
        }
        if (line == "```") {
            blocks.push_back(*open);
            open.reset();
            continue;
        }
        constexpr std::string_view notRun = "# not run by the tests:";
        if (line.rfind(notRun, 0) == 0)
            open->skipped = line.substr(notRun.size());
        open->text += line + "\n";
    }
    return blocks;
}
