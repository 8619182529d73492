#pragma once
// TDBProg32: the session's progress callback as an event. While Active, each
// general-progress (or cancel-query, by Mode) notification of the engine
// raises OnStatusChange (OnCheckCancelQuery) with PercentDone and StatusText
// set; a handler that sets abort stops the engine's operation.
#include <functional>
#include <string>

namespace trv {
class Session;
}

enum TRunMode { rmGenProgress, rmCancelQuery };

class TDBProg32 {
public:
    explicit TDBProg32(trv::Session& session) : session_(session) {}
    ~TDBProg32();
    TDBProg32(const TDBProg32&) = delete;
    TDBProg32& operator=(const TDBProg32&) = delete;

    std::function<void(TDBProg32& sender, bool& abort)> OnStatusChange;
    std::function<void(TDBProg32& sender, bool& abort)> OnCheckCancelQuery;

    bool Active() const { return active_; }
    void setActive(bool active);
    TRunMode Mode() const { return mode_; }
    void setMode(TRunMode mode);

    int PercentDone = 0;  // -1 when the notification carries only a message
    std::string StatusText;

private:
    void registerCallback(bool on);
    trv::Session& session_;
    bool active_ = false;
    TRunMode mode_ = rmGenProgress;
};
