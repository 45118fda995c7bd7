#pragma once
// panelmark-router as a child process of a test or a benchmark: started on
// a port of loopback, its commands written to its standard input, each
// waited for until it is answered.
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class RouterProgram
{
  public:
    // Every wait for the program ends after this.
    static constexpr std::chrono::seconds WaitLimit{30};

    // `program`: the path of panelmark-router; its output in PROTOCOL.txt of `dir`.
    RouterProgram(std::string program, const TempDir& dir, std::string protocol, int port,
                  std::vector<std::string> more = {})
        : program_(std::move(program)), out_(dir.File(protocol + ".txt")), protocol_(std::move(protocol)), port_(port),
          more_(std::move(more))
    {
    }

    // With `inputs` and `outputs`, once it listens.
    bool Start(int inputs = 8, int outputs = 4)
    {
        std::vector<std::string> args = {program_,
                                         "--protocol",
                                         protocol_,
                                         "--inputs",
                                         std::to_string(inputs),
                                         "--outputs",
                                         std::to_string(outputs),
                                         "--port",
                                         std::to_string(port_),
                                         "--listen",
                                         "127.0.0.1"};
        args.insert(args.end(), more_.begin(), more_.end());
        TempDir::WriteFile(out_, "");
        process_ = std::make_unique<ChildProcess>(std::move(args), ChildOutput{out_, out_}, ChildInput::Pipe);
        return process_->Started() &&
               WaitUntil(
                   [&] {
                       return TempDir::ReadFile(out_).find("listening on 127.0.0.1:" + std::to_string(port_)) !=
                              std::string::npos;
                   },
                   WaitLimit);
    }
    // Writes the commands (one a line, ports from 1) at once, without waiting.
    bool Send(const std::string& lines) { return process_->Input(lines); }
    // Runs the commands, each answered "ok" before it returns.
    bool Command(const std::string& lines)
    {
        const size_t before = Answered();
        size_t commands = 0;
        for (char c : lines)
            commands += c == '\n' ? 1 : 0;
        return Send(lines) && WaitUntil([&] { return Answered() >= before + commands; }, WaitLimit);
    }
    bool Quit() { return process_->Input("quit\n") && process_->Wait(WaitLimit) == 0; }

  private:
    size_t Answered() const
    {
        const std::string said = TempDir::ReadFile(out_);
        size_t n = 0;
        for (size_t at = said.find("ok\n"); at != std::string::npos; at = said.find("ok\n", at + 1))
            ++n;
        return n;
    }

    std::string program_, out_, protocol_;
    int port_;
    std::vector<std::string> more_;
    std::unique_ptr<ChildProcess> process_;
};
