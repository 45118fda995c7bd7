#pragma once
#include <set>
#include <string>
#include <vector>

// What a simulated router holds, ports 0-based: a name for each input (a
// source) and output (a destination), and the input routed to each output.
// Every change is recorded, so that the protocols can tell their clients of
// it; a change to the value held records nothing.

struct RouterChanges {
    std::set<int> inputNames;
    std::set<int> outputNames;
    std::set<int> routes; // outputs

    bool Empty() const { return inputNames.empty() && outputNames.empty() && routes.empty(); }
    void Merge(const RouterChanges& other);
};

class RouterTable
{
  public:
    // Inputs named "Input 1", ...; outputs "Output 1", ...; output i routed
    // from input i (modulo the inputs).
    RouterTable(int inputs, int outputs);

    int Inputs() const { return static_cast<int>(inputNames_.size()); }
    int Outputs() const { return static_cast<int>(routes_.size()); }
    const std::string& InputName(int input) const { return inputNames_[size_t(input)]; }
    const std::string& OutputName(int output) const { return outputNames_[size_t(output)]; }
    int InputOf(int output) const { return routes_[size_t(output)]; }

    // False when a port is out of range; nothing changes then.
    bool SetRoute(int output, int input, RouterChanges& changes);
    bool SetInputName(int input, const std::string& name, RouterChanges& changes);
    bool SetOutputName(int output, const std::string& name, RouterChanges& changes);

  private:
    std::vector<std::string> inputNames_;
    std::vector<std::string> outputNames_;
    std::vector<int> routes_;
};
