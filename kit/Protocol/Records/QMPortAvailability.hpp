/*
 * The result of a port probe as a tagged union: three plain outcomes and one that carries an error
 * number. Factories build the values, and callers either ask `isInUse` or inspect the variant.
 */
#pragma once

// Whether a TCP port can be bound on the loopback address.

#include "Core/Json.hpp"

#include <cstdint>
#include <string_view>
#include <variant>

struct QMPortAvailability {
    struct Available {
        static constexpr std::string_view caseName = "available";
        bool operator==(const Available&) const = default;
    };
    struct InUse {
        static constexpr std::string_view caseName = "inUse";
        bool operator==(const InUse&) const = default;
    };
    // Binding was refused for lack of rights.
    struct PermissionDenied {
        static constexpr std::string_view caseName = "permissionDenied";
        bool operator==(const PermissionDenied&) const = default;
    };
    // Any other failure, with its errno.
    struct Error {
        static constexpr std::string_view caseName = "error";
        std::int32_t _0 = 0;
        bool operator==(const Error&) const = default;
    };

    using Variant = std::variant<Available, InUse, PermissionDenied, Error>;
    // A default-constructed result holds `Available`, the first alternative, so code that has not
    // probed yet must not pass one on as an answer.
    Variant value;

    static QMPortAvailability available() { return QMPortAvailability{Available{}}; }
    static QMPortAvailability inUse() { return QMPortAvailability{InUse{}}; }
    static QMPortAvailability permissionDenied() { return QMPortAvailability{PermissionDenied{}}; }
    // The number is kept as given and not sorted into the other cases: `error(EADDRINUSE)` is
    // still an `Error`, for which `isInUse` is false.
    static QMPortAvailability error(std::int32_t errorNumber) { return QMPortAvailability{Error{errorNumber}}; }

    bool isInUse() const { return std::holds_alternative<InUse>(value); }

    bool operator==(const QMPortAvailability&) const = default;
};

QM_JSON_FIELDS(QMPortAvailability::Error, QM_FIELD(QMPortAvailability::Error, _0))
