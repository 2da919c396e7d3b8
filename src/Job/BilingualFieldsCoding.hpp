/*
 * Field tables that the JSON coding uses to read and write label/value pairs, name/id pairs and
 * merchant records. Each table is one visit template that hands every key and its member to `io`,
 * and every key here is optional.
 */
#pragma once

#include <zelcora/BilingualFields.hpp>

#include "Utilities/JsonCoding.hpp"
#include "Utilities/LocalizationFieldCoding.hpp"

namespace zelcora::coding {

template <class T>
struct Fields<LabelField<T>> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.optional("label", self.label_);
        io.optional("value", self.value_);
    }
};

template <class T>
struct Fields<NameField<T>> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.optional("name", self.name_);
        io.optional("id", self.id_);
    }
};

template <>
struct Fields<Merchant> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        // Key order follows the merchant record's members; each key may be missing independently
        // of the others.
        io.optional("id", self.id_);
        io.optional("name", self.name_);
        io.optional("address", self.address_);
        io.optional("category_code", self.category_code_);
    }
};

}  // namespace zelcora::coding
