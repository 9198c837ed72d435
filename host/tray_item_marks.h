#pragma once

#include <map>

namespace quil::host {

// What the native side marks on the tray menu's entries, found by their native ids: the state
// lines bold while the tunnel is up, a public address greyed once it is too old to copy. The
// marks apply to the menu shown now and to every menu shown after, until replaced.
class TrayItemMarks {
public:
    struct Mark {
        bool bold = false;
        bool greyed = false;
        friend bool operator==(const Mark&, const Mark&) = default;
    };

    virtual ~TrayItemMarks() = default;
    virtual void setMarks(std::map<int, Mark> marks) = 0;
};

// The program's tray installs itself here, before the handlers answer anything; null while there
// is none.
void installTrayItemMarks(TrayItemMarks* marks);
TrayItemMarks* installedTrayItemMarks();

}  // namespace quil::host
