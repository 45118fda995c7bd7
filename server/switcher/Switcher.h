#pragma once
// One switcher: the unit the server drives. It holds one device's label
// document (LabelModel), its worker (DeviceWorker: the session, the flash
// side, the write policy and observers, the erase budget, the wear ledger by
// its address), its style's warning and its part of the database. The
// server holds its switchers in a SwitcherRegistry by name; nothing
// process-wide stands for "the device". See LabelService.h for the locks.
#include "flash/DeviceSession.h"
#include "labels/model/Settings.h"
#include "server/events/SwitcherName.h"
#include "server/switcher/DeviceWorker.h"
#include "server/switcher/LabelModel.h"

#include <mutex>
#include <string>

class EventHub;
class SwitcherStore;

class Switcher
{
  public:
    Switcher(std::string name, EventHub& hub);
    ~Switcher();
    Switcher(const Switcher&) = delete;
    Switcher& operator=(const Switcher&) = delete;

    const std::string& Name() const { return name_; }
    LabelModel& Model() { return model_; }
    DeviceWorker& Device() { return worker_; }
    // Its part of the database; null without one.
    SwitcherStore* Memory() const { return memory_; }

    // Before Start: where its labels, audit, history and shows are kept.
    void SetMemory(SwitcherStore* memory) { memory_ = memory; }
    // The file of the profile directory its style is kept in (Panelmark.ini's
    // form): Panelmark.ini unless its settings name one of its own.
    const std::string& StyleFile() const { return styleFile_; }
    void SetStyleFile(std::string file) { styleFile_ = std::move(file); }
    // `style`, the labels its part of the database keeps (pending where the
    // flash was not known to hold them), then the device, as
    // DeviceWorker::Start says.
    SessionResult Start(const LabelStyle& style, const WorkerOptions& options, std::string& explanation);
    void Stop();

    // What the start found wrong with the face of its style (empty:
    // nothing); a style that is saved clears it.
    std::string StyleWarning() const;
    void SetStyleWarning(const std::string& warning);

  private:
    std::string name_;
    SwitcherStore* memory_ = nullptr;
    std::string styleFile_ = SettingsFile;
    LabelModel model_;
    DeviceWorker worker_;
    mutable std::mutex warningMutex_;
    std::string styleWarning_;
};
