#pragma once

// How a held series of rows changed, so that views convert only what changed
// instead of the whole series on every push.

namespace velmar {

struct SeriesChange {
    enum class Kind {
        Reset,     // replaced whole (snapshot, sign-out, credential switch): convert all rows
        Appended,  // one row added at the end, after `dropped` rows were removed from the front
        Replaced,  // the row at `index` was replaced in place (same minute)
        None,      // nothing changed (an out-of-order row with no minute of its own)
    };
    Kind kind = Kind::Reset;
    int index = -1;    // Replaced: the row's index in the series after the change
    int dropped = 0;   // Appended: rows removed from the front to keep the range

    static SeriesChange reset() { return {}; }
    static SeriesChange appended(int dropped) { return {Kind::Appended, -1, dropped}; }
    static SeriesChange replaced(int index) { return {Kind::Replaced, index, 0}; }
    static SeriesChange none() { return {Kind::None, -1, 0}; }
};

} // namespace velmar
