#pragma once
#include "cli/Commands.h"

#include <memory>

namespace CLI
{
class Option;
}

// The style options of the commands that render (write, verify, preview),
// parsed into plain values; only the ones given become overrides.
class StyleOptions
{
  public:
    // Adds the options to `command`, in a group of their own.
    static std::shared_ptr<StyleOptions> AddTo(CLI::App& command);
    StyleOverrides Overrides() const;

  private:
    std::string font_;
    int size_ = 0;
    bool bold_ = false;
    int adjust_ = 0;
    bool fixed_ = false;
    int width_ = 0;
    const CLI::Option* options_[6] = {}; // the parser's options, in the order above
};

// The help of the label-set file: the footer of the commands that read one.
extern const char* const LabelFileHelp;
