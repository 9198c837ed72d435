/*
 * Works out the fallback name on each call, so m_name itself stays empty.
 */
#include "app/core/container/provider_base.h"

#include "app/core/container/cell_text.h"

namespace quil {

QString ProviderBase::name() const {
    return m_name.isEmpty() ? typeNameOf(m_type) : m_name;
}

}  // namespace quil
