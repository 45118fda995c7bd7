#pragma once
// The help of every program's command line in one form: an option's names,
// its value's name, and its default in the description; no parser notation
// (flag defaults in braces, ranges in the value's name, "REQUIRED"). Header
// only: the programs that parse with CLI11 include it.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>

class CleanHelpFormatter : public CLI::Formatter
{
  public:
    std::string make_option_name(const CLI::Option* option, bool positional) const override
    {
        if (positional)
            return option->get_name(true, false);
        std::string names;
        auto add = [&](const std::string& name) { names += (names.empty() ? "" : ",") + name; };
        for (const std::string& name : option->get_snames())
            add("-" + name);
        for (const std::string& name : option->get_lnames())
            add("--" + name);
        return names;
    }

    std::string make_option_opts(const CLI::Option* option) const override
    {
        if (option->get_type_size() == 0 || option->get_positional())
            return "";
        const std::string type = option->get_type_name();
        return " " + type.substr(0, type.find(':'));
    }

    std::string make_option_desc(const CLI::Option* option) const override
    {
        const std::string& fallback = option->get_default_str();
        if (option->get_type_size() == 0 || fallback.empty())
            return option->get_description();
        return option->get_description() + " (default: " + fallback + ")";
    }
};

// Installs the formatter on `app` (its subcommands made later inherit it).
inline void UseCleanHelp(CLI::App& app)
{
    app.formatter(std::make_shared<CleanHelpFormatter>());
}
