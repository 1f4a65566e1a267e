/*
 * Splits the JSON coder of a type into a declaration macro for its header and a definition macro
 * for one source file. The four members the second macro defines forward to the function templates
 * between the two macros. Those wrap the type's variant, by reference on the way out and by value
 * on the way in, and hand it to the generic coder. A type fits when it has a `Variant` alias and
 * can be built in braces from that variant, held in a member called `value`.
 */
#pragma once

// The large protocol enumerations are coded out of line: their headers declare
// the coder, one .cpp each instantiates the generic enumeration coder for it.
// This keeps the JSON machinery of 45 commands and 18 results out of every
// file that merely sends or receives them.

#include "Core/Json.hpp"

#include <utility>

// Use it at global scope, because it specializes a template of `qm::json` by its qualified name,
// and ahead of any code that would instantiate `Coder<Type>`. The expansion ends in its own
// semicolon.
#define QM_PROTOCOL_CODER(Type)                                                            \
    template <>                                                                            \
    struct qm::json::Coder<Type> {                                                         \
        static ::qm::json::Json encode(const Type& value, const ::qm::json::Context& ctx); \
        static Type decode(const ::qm::json::Json& json, const ::qm::json::Context& ctx);  \
        static void write(::qm::json::TextWriter& w, const Type& value,                    \
                          const ::qm::json::Context& ctx);                                 \
        static Type read(const ::qm::json::Value& value, const ::qm::json::Context& ctx);  \
    };

namespace qm::protocol::detail {

// Stand-ins that the generic enumeration coder accepts, over the variant of U.
template <class U>
struct UnionView {
    using Variant = typename U::Variant;
    // Borrowed, so encoding copies no payload; a view must not outlive the union it was made from.
    const Variant& value;
};
template <class U>
struct UnionValue {
    using Variant = typename U::Variant;
    // Owned, because decoding produces a new variant that has no other home until it is moved into
    // U.
    Variant value;
};

template <class U>
qm::json::Json encodeUnion(const U& u, const qm::json::Context& ctx) {
    // Goes through the coder of the view, not `Coder<U>`: that one is defined by calling this
    // function, so the two would recurse without end.
    return qm::json::Coder<UnionView<U>>::encode(UnionView<U>{u.value}, ctx);
}

template <class U>
void writeUnion(qm::json::TextWriter& w, const U& u, const qm::json::Context& ctx) {
    qm::json::Coder<UnionView<U>>::write(w, UnionView<U>{u.value}, ctx);
}

template <class U>
U readUnion(const qm::json::Value& v, const qm::json::Context& ctx) {
    // The decoded wrapper is a temporary, so its variant is moved out into the new U without
    // copying strings or lists.
    return U{std::move(qm::json::Coder<UnionValue<U>>::read(v, ctx).value)};
}

template <class U>
U decodeUnion(const qm::json::Json& j, const qm::json::Context& ctx) {
    return U{std::move(qm::json::Coder<UnionValue<U>>::decode(j, ctx).value)};
}

}  // namespace qm::protocol::detail

// Members of a full specialization are ordinary functions, not templates or inline ones, so
// expanding this for the same type in two source files gives duplicate definitions at link time.
#define QM_PROTOCOL_CODER_DEFINITION(Type)                                                                          \
    ::qm::json::Json qm::json::Coder<Type>::encode(const Type& value, const ::qm::json::Context& ctx) {            \
        return ::qm::protocol::detail::encodeUnion(value, ctx);                                                     \
    }                                                                                                               \
    Type qm::json::Coder<Type>::decode(const ::qm::json::Json& json, const ::qm::json::Context& ctx) {             \
        return ::qm::protocol::detail::decodeUnion<Type>(json, ctx);                                                \
    }                                                                                                               \
    void qm::json::Coder<Type>::write(::qm::json::TextWriter& w, const Type& value,                                \
                                      const ::qm::json::Context& ctx) {                                             \
        ::qm::protocol::detail::writeUnion(w, value, ctx);                                                          \
    }                                                                                                               \
    Type qm::json::Coder<Type>::read(const ::qm::json::Value& value, const ::qm::json::Context& ctx) {             \
        return ::qm::protocol::detail::readUnion<Type>(value, ctx);                                                 \
    }
