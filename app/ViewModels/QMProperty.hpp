#pragma once

// The one helper behind every observed member of the view models: a write
// compares the new value with the stored one and notifies only when they differ,
// so equal writes are silent. Values compare with their own operator== (lists,
// sets and maps element by element, optionals absent-equals-absent, records
// field by field).
//
//     void QMAppViewModel::setDnsRunning(bool value) {
//         qm::assignProperty(this, dnsRunning_, value, &QMAppViewModel::dnsRunningChanged);
//     }
//
// View models live on the GUI thread; a debug build asserts that every write
// happens there.

#include "Services/Async/QMQtExecutor.hpp"

#include <QObject>

#include <cassert>
#include <utility>

namespace qm {

// Asserts (in debug builds) that the caller runs on the GUI thread.
inline void assertGuiThread() { assert(QMQtExecutor::runningInThisThread() && "view models live on the GUI thread"); }

// Stores `value` in `field`; emits `signal` of `object` and answers true only
// when the value changed.
template <class Object, class T, class U, class Signal>
bool assignProperty(Object* object, T& field, U&& value, Signal signal) {
    assertGuiThread();
    if (field == value) return false;
    field = std::forward<U>(value);
    (object->*signal)();
    return true;
}

// For changes made in place (appending, editing one entry by key): always
// notifies.
template <class Object, class Signal>
void notifyProperty(Object* object, Signal signal) {
    assertGuiThread();
    (object->*signal)();
}

}  // namespace qm
