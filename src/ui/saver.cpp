/*
 * Both public calls take the mutex and then share writeLocked, which logs a failed write to the
 * engine.
 */
#include "ui/saver.h"

#include "util/log.h"

namespace vq::ui {

Saver::Saver(std::shared_ptr<engine::Engine> e, WriteFunc write, ExitFunc exit)
    : e_(std::move(e)), write_(std::move(write)), exit_(std::move(exit)) {}

// The caller holds mu. Fetching the configuration under it keeps an older copy from overwriting a
// newer one.
Status Saver::writeLocked() {
    Status st = write_(e_->Config());
    if (!st) e_->logf("Einstellungen nicht gespeichert: {}", st.error());
    return st;
}

void Saver::save() {
    std::lock_guard lock(mu);
    (void)writeLocked();
}

void Saver::saveAndExit(int status) {
    std::lock_guard lock(mu);
    if (Status st = writeLocked(); !st) logf("Einstellungen nicht gespeichert: {}", st.error());
    exit_(status);
}

}  // namespace vq::ui
