#pragma once
// The help of every program's command line in one form: an option's names,
// its value's name, and its default in the description; no parser notation
// (flag defaults in braces, ranges in the value's name, "REQUIRED"). Header
// only: the programs that parse with CLI11 include it.
#include <CLI/CLI.hpp>

#include <exception>
#include <memory>
#include <string>
#include <vector>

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

// A whole number from `min` to `max`, with the one message that says so
// ("--size: \"abc\" is not a whole number from 4 to 24").
inline CLI::Validator WholeNumberIn(long long min, long long max)
{
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            long long value = 0;
            size_t used = 0;
            try {
                value = std::stoll(text, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != text.size() || value < min || value > max)
                return "\"" + text + "\" is not a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max);
            return "";
        },
        "");
}

// The help flag's words, the same in every program and command.
inline constexpr const char* HelpFlagText = "print this help and exit";

// A usage error as every program words it: the program and the command it
// concerns, what is wrong, and which help to read.
//   panelmark-cli show: a command is required: list, save, recall or diff
//   Run "panelmark-cli show --help" for more.
inline std::string NamedUsageError(const CLI::App* app, const CLI::Error& error)
{
    const CLI::App* command = app;
    while (!command->get_subcommands().empty())
        command = command->get_subcommands().front();
    std::string name = command->get_name();
    for (const CLI::App* parent = command->get_parent(); parent; parent = parent->get_parent())
        name = parent->get_name() + " " + name;
    std::string what = error.what();
    if (what == "A subcommand is required") {
        const std::vector<const CLI::App*> commands =
            command->get_subcommands([](const CLI::App* c) { return !c->get_name().empty(); });
        what = "a command is required: ";
        for (size_t i = 0; i < commands.size(); ++i)
            what += (i == 0 ? "" : i + 1 == commands.size() ? " or " : ", ") + commands[i]->get_name();
    }
    return name + ": " + what + "\nRun \"" + name + " --help\" for more.\n";
}

// Installs the formatter, the help flag's words and the usage errors on
// `app` (its subcommands made later inherit them).
inline void UseCleanHelp(CLI::App& app)
{
    app.formatter(std::make_shared<CleanHelpFormatter>());
    app.set_help_flag("-h,--help", HelpFlagText);
    app.failure_message(NamedUsageError);
}
