/*
 * Turns the report of a write that was stopped or failed into lines for the person at the tool.
 * Both accounts list the labels by their state in the flash, then the pages in doubt, and end with
 * a command line to run again when work is left. That command is rebuilt from the words originally
 * given, quoted for a POSIX shell. The functions only read the report and the counters and print;
 * they do not talk to the device.
 */
#include "cli/WriteOutcome.h"

#include "cli/Tool.h"

#include <ostream>

namespace
{
// The states in the order they are said, with their words.
constexpr struct {
    // The array's order is the order of the printed lines, so moving an entry changes the output.
    LabelInFlash what;
    const char* words;
} StatesSaid[] = {
    {LabelInFlash::Written, "written"},
    {LabelInFlash::Erased, "erased"},
    {LabelInFlash::Old, "old (the label it held before)"},
    {LabelInFlash::Unknown, "not known (touched, not read back)"},
};

// "  written: 24 (In 1 to In 24)", one line per state held; "every label" when one state holds all.
void ShowStates(const WriteReport& report, std::ostream& err)
{
    for (const auto& [what, words] : StatesSaid) {
        // States that no label is in are left out. With 24 labels, 24 written gives "every label
        // (24)", while 20 written and 4 erased gives two lines that name their sources.
        const int n = report.CountInFlash(what);
        if (n == 0)
            continue;
        err << ToolName << ":   " << words << ": ";
        if (n == int(report.inFlash.size()))
            err << "every label (" << n << ")\n";
        else
            err << n << " (" << report.SourcesHolding(what) << ")\n";
    }
}

// A word of the command line as a shell takes it back.
std::string ShellWord(const std::string& word)
{
    // The empty word counts as not plain, because unquoted it would vanish from the command; it
    // comes out as two single quotes.
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789_./:=@%+,-") == std::string::npos;
    if (plain)
        return word;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Compares two snapshots, so only failures that happened between them count.
bool DeviceWentSilent(const ExchangeCounters& before, const ExchangeCounters& after)
{
    return after.writeFailures > before.writeFailures || after.readFailures > before.readFailures;
}
} // namespace

std::string FinishingCommand(const LinkOptions& options, const std::string& file)
{
    if (options.commandLine.empty())
        return std::string(ToolName) + " write " + ShellWord(file);
    std::string command;
    // The words panelmark-cli, write, --full and "my set.txt" give: panelmark-cli write 'my
    // set.txt'. Only a word that is exactly --full is dropped.
    for (const std::string& word : options.commandLine)
        if (word != "--full")
            command += (command.empty() ? "" : " ") + ShellWord(word);
    return command;
}

void ShowInterruptedWrite(const WriteReport& report, const char* signal, const std::string& device,
                          const LinkOptions& options, const std::string& file, std::ostream& err)
{
    // With no erase and no program the flash is unchanged, so the list of states is skipped. The
    // command is offered only if some label is not yet as wanted.
    if (report.blockErases + report.pageErases == 0 && report.pagePrograms == 0) {
        err << ToolName << ": stopped by " << signal << " before anything was erased: " << device
            << " holds what it held\n";
        if (report.CountInFlash(LabelInFlash::Written) < int(report.inFlash.size()))
            err << ToolName << ": to write it: " << FinishingCommand(options, file) << '\n';
        return;
    }
    err << ToolName << ": stopped by " << signal << " before the write's end; of the " << report.inFlash.size()
        << " labels " << device << " holds:\n";
    ShowStates(report, err);
    for (const std::string& pages : report.pagesInDoubt)
        err << ToolName << ": not read back: " << pages << '\n';
    const int written = report.CountInFlash(LabelInFlash::Written);
    // The signal may arrive when the last label is already done; no command is suggested then.
    if (written == int(report.inFlash.size())) {
        err << ToolName << ": nothing is left to do: every label is written and was read back\n";
        return;
    }
    err << ToolName << ": to finish the job: " << FinishingCommand(options, file) << '\n';
}

void ShowFailedWrite(const WriteReport& report, const ExchangeCounters& before, const ExchangeCounters& after,
                     const std::string& device, const LinkOptions& options, const std::string& file, std::ostream& err)
{
    const std::string address = device + ":" + std::to_string(options.port);
    // Decides the advice at the end: a silent device must first answer again, while any other
    // failure can be retried at once.
    const bool silent = DeviceWentSilent(before, after);
    if (silent)
        err << ToolName << ": the device stopped answering at " << address << " during the write\n";
    err << ToolName << ": of the " << report.inFlash.size() << " labels, as far as the tool knows, " << device
        << " holds:\n";
    ShowStates(report, err);
    for (const std::string& pages : report.pagesInDoubt)
        err << ToolName << ": may be erased: " << pages << '\n';
    if (silent)
        err << ToolName << ": when it answers again (check that the switcher is on and its cabling), run "
            << FinishingCommand(options, file) << ": it writes what differs, and verifies it\n";
    else
        err << ToolName << ": to try again: " << FinishingCommand(options, file) << '\n';
}
