#pragma once
// The fenced code blocks of a Markdown document, as a reader pastes them.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

struct DocBlock {
    int line = 0;         // of its opening fence
    std::string language; // the word after its opening fence ("sh", "text"); empty for none
    std::string text;     // its lines, each ending in a line end
    std::string skipped;  // why, for one whose line says "# not run by the tests: ..."
    bool adjoins = false; // it follows the block before it with nothing but blank lines between
};

// Every fenced block ("```" or "```language") of the file at `path`, in order.
inline std::vector<DocBlock> FencedBlocks(const std::string& path)
{
    std::vector<DocBlock> blocks;
    std::ifstream in(path);
    std::optional<DocBlock> open;
    bool onlyBlanks = false; // since the last block closed
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!open) {
            if (line.rfind("```", 0) == 0)
                open = DocBlock{number, line.substr(3), "", "", onlyBlanks && !blocks.empty()};
            else if (line.find_first_not_of(" \t") != std::string::npos)
                onlyBlanks = false;
            continue;
        }
        if (line == "```") {
            blocks.push_back(*open);
            open.reset();
            onlyBlanks = true;
            continue;
        }
        constexpr std::string_view notRun = "# not run by the tests:";
        if (line.rfind(notRun, 0) == 0)
            open->skipped = line.substr(notRun.size());
        open->text += line + "\n";
    }
    return blocks;
}

// The blocks fenced as "```language" in the file at `path`, in order.
inline std::vector<DocBlock> FencedBlocks(const std::string& path, const std::string& language)
{
    std::vector<DocBlock> blocks;
    for (DocBlock& block : FencedBlocks(path))
        if (block.language == language)
            blocks.push_back(std::move(block));
    return blocks;
}
