/*
 * Keeps the names and routes and records which ports changed. The setters check their ports first,
 * then compare, and add the port's number to the caller's RouterChanges if the value differs. No
 * value is recorded, so whoever tells a client reads it from the table, and a port changed twice
 * in between is told once, with its latest value.
 */
#include "router/RouterTable.h"

void RouterChanges::Merge(const RouterChanges& other)
{
    inputNames.insert(other.inputNames.begin(), other.inputNames.end());
    outputNames.insert(other.outputNames.begin(), other.outputNames.end());
    routes.insert(other.routes.begin(), other.routes.end());
}

RouterTable::RouterTable(int inputs, int outputs)
{
    for (int i = 0; i < inputs; ++i)
        inputNames_.push_back("Input " + std::to_string(i + 1));
    for (int o = 0; o < outputs; ++o) {
        outputNames_.push_back("Output " + std::to_string(o + 1));
        // With 3 inputs and 5 outputs the routes are 0, 1, 2, 0, 1. The test avoids a modulo by
        // zero, as the table is built before Start checks the options.
        routes_.push_back(inputs > 0 ? o % inputs : 0);
    }
}

bool RouterTable::SetRoute(int output, int input, RouterChanges& changes)
{
    if (output < 0 || output >= Outputs() || input < 0 || input >= Inputs())
        return false;
    if (routes_[size_t(output)] != input) {
        routes_[size_t(output)] = input;
        changes.routes.insert(output);
    }
    return true;
}

bool RouterTable::SetInputName(int input, const std::string& name, RouterChanges& changes)
{
    if (input < 0 || input >= Inputs())
        return false;
    if (inputNames_[size_t(input)] != name) {
        inputNames_[size_t(input)] = name;
        changes.inputNames.insert(input);
    }
    return true;
}

bool RouterTable::SetOutputName(int output, const std::string& name, RouterChanges& changes)
{
    if (output < 0 || output >= Outputs())
        return false;
    if (outputNames_[size_t(output)] != name) {
        outputNames_[size_t(output)] = name;
        changes.outputNames.insert(output);
    }
    return true;
}
