/*
 * Turns engine session notifications into the two event members. registerCallback installs one
 * lambda for the kind that mode_ selects, and setActive and setMode add or remove it, so the
 * session holds at most one callback of this object.
 */
#include "dbprog.h"

#include "engine/session.h"

TDBProg32::~TDBProg32() {
    // The lambda captures this, so it is taken off the session before the object goes.
    if (active_) registerCallback(false);
}

void TDBProg32::setActive(bool active) {
    if (active == active_) return;
    registerCallback(active);
    active_ = active;
}

void TDBProg32::setMode(TRunMode mode) {
    if (mode == mode_) return;
    if (!active_) {
        mode_ = mode;
        return;
    }
    // The callback kind is chosen from mode_, so the old registration is cleared before mode_
    // changes.
    registerCallback(false);
    mode_ = mode;
    registerCallback(true);
}

void TDBProg32::registerCallback(bool on) {
    const trv::CallbackKind kind = mode_ == rmGenProgress ? trv::CallbackKind::GenProgress : trv::CallbackKind::CancelQuery;
    if (!on) {
        session_.registerCallback(kind, {});
        return;
    }
    session_.registerCallback(kind, [this](trv::CallbackKind k, int percent, const std::string& message) {
        bool abort = false;
        if (k == trv::CallbackKind::GenProgress) {
            PercentDone = percent;
            StatusText = message;
            if (OnStatusChange) OnStatusChange(*this, abort);
        } else if (OnCheckCancelQuery) {
            OnCheckCancelQuery(*this, abort);
        }
        return abort ? trv::CallbackResult::Abort : trv::CallbackResult::Continue;
    });
}
