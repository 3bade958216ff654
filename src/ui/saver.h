// saver: the one way the window mode writes the settings file. Saves run one
// at a time, and each writes the engine's configuration as it is when that
// save begins, so after any number of changes and saves at once the file
// ends with the latest configuration. A failed save becomes one engine log
// line; the engine keeps running with the new values either way.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "engine/engine.h"
#include "util/result.h"

namespace vq::ui {

class Saver {
public:
    using WriteFunc = std::function<Status(const engine::Config&)>;
    using ExitFunc = std::function<void(int status)>;

    // write: the settings file's writer; exit ends the process (tests catch it).
    Saver(std::shared_ptr<engine::Engine> e, WriteFunc write, ExitFunc exit);

    void save();
    // Saves and ends the process with the status. A failed save is said on
    // standard error too, since nobody reads the engine's log after it; the
    // process ends as asked all the same (the user asked to quit, and the
    // settings cannot be written by waiting). No other save starts once this
    // one has begun.
    void saveAndExit(int status = 0);

private:
    Status writeLocked();

    const std::shared_ptr<engine::Engine> e_;
    const WriteFunc write_;
    const ExitFunc exit_;
    std::mutex mu;  // held for the whole of each save
};

}  // namespace vq::ui
