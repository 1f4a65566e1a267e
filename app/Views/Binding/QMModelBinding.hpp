#pragma once

// Moving a view from one model to another (another project's server model,
// when the detail column shows another project in the same widgets): the
// view stops following the model it held before it follows the next one.

#include <QObject>
#include <QPointer>

#include <initializer_list>

namespace qm::binding {

// Points `held` at `next`; every connection from the model held before to
// `receivers` ends. Answers whether the model changed (nothing is done when
// `held` already is `next`).
template <class Model>
bool rebind(QPointer<Model>& held, Model& next, std::initializer_list<const QObject*> receivers) {
    if (held.data() == &next) return false;
    if (held)
        for (const auto* receiver : receivers) QObject::disconnect(held.data(), nullptr, receiver, nullptr);
    held = &next;
    return true;
}

}  // namespace qm::binding
