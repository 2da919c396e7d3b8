/*
 * Lists a LocalizationField's two fields for the JSON coding, each passed to the same io.optional
 * under its own key.
 */
#pragma once

#include <zelcora/LocalizationField.hpp>

#include "Utilities/JsonCoding.hpp"

namespace zelcora::coding {

template <>
struct Fields<LocalizationField> {
    template <class Io, class Self>
    static void visit(Io& io, Self& self) {
        io.optional("arabic", self.arabic_);
        io.optional("english", self.english_);
    }
};

}  // namespace zelcora::coding
