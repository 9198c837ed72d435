#pragma once

#include "app/core/container/cell_ref.h"
#include "app/core/container/state_cell.h"
#include "app/core/error/app_error.h"

#include <optional>

namespace quil {

// The object behind a notifier cell: `build` gives the first state (and runs again, on the same
// object, when a watched cell changes); the notifier's own operations change the state with
// `setState`, which tells the cell's listeners. The notifier lives as long as its cell.
template <typename S>
class Notifier {
public:
    using State = S;

    virtual ~Notifier() = default;
    virtual S build(CellRef ref) = 0;

    // The current state; a StateError once the cell is gone.
    const S& state() const { return attached().state(); }
    // Whether the cell still lives; work that outlasts an await checks it before touching state.
    bool isAttached() const { return m_cell != nullptr; }

protected:
    void setState(S next) { attached().setState(std::move(next)); }
    // Valid while the cell lives.
    const CellRef& ref() const {
        attached();
        return *m_ref;
    }

private:
    template <typename N>
    friend class NotifierCell;

    StateCell<S>& attached() const {
        if (m_cell == nullptr) {
            throw StateError(QStringLiteral("the notifier's cell was disposed"));
        }
        return *m_cell;
    }

    StateCell<S>* m_cell = nullptr;
    std::optional<CellRef> m_ref;
};

}  // namespace quil
