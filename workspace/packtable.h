#pragma once
// Tpacktbl: the main window's table, and the batch window's, with the two
// operations that need the table to themselves: Pack (deleted records out,
// indexes rebuilt) and RegenIndexes. Both want the exclusive flag set, close
// the table while they work and leave it open or closed as they found it.
// They raise nothing: false says the operation did not happen.
#include <string>

#include "engine/table.h"

class Tpacktbl : public trv::Table {
public:
    explicit Tpacktbl(trv::Session& session) : trv::Table(session) {}

    bool Pack();
    bool RegenIndexes();

    // The last failure's engine message, for callers that show why.
    const std::string& lastError() const { return lastError_; }

private:
    // Closes the table and settles its type and name from the extension.
    void prepare();
    template <class Op> bool exclusively(Op op);
    std::string lastError_;
};

// The batch window's component is the same class.
using TKXPktbl = Tpacktbl;
