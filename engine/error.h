#pragma once
#include <stdexcept>
#include <string>

namespace trv {

// Every engine failure that reaches a caller is one of these; the message is
// what the user sees in the error box, so it names the table, field or position.
class EngineError : public std::runtime_error {
public:
    enum Code : int {
        General = 1,
        NotFound = 2,
        Locked = 3,          // another process holds a conflicting lock
        KeyViolation = 4,
        Damaged = 5,         // the file is not sound; it is never written to
        Aborted = 6,         // a progress handler asked to stop
        BadExpression = 7,
        ReadOnly = 8,
        NotSupported = 9,
        InvalidValue = 10,
    };
    explicit EngineError(const std::string& msg, Code code = General)
        : std::runtime_error(msg), code_(code) {}
    Code code() const { return code_; }

private:
    Code code_;
};

} // namespace trv
