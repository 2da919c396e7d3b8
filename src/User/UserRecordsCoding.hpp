/*
 * Lists the keys of a user's records for the shared JSON coder: a terminal, a merchant with its
 * terminals, a merchant-list reply and a user-info reply. Only a terminal's name and its three
 * flags are optional; every other key is required.
 */
#pragma once

#include "Authentication/AuthenticationResponse.hpp"
#include "Utilities/JsonCoding.hpp"
#include "Utilities/LocalizationFieldCoding.hpp"

#include <zelcora/UserRecords.hpp>

namespace zelcora::coding {

template <>
struct Fields<UserTerminal> {
    template <class Io, class Self>
    static void visit(Io& io, Self& t) {
        io.optional("name", t.name_);
        io.required("tid", t.tid_);
        io.required("uuid", t.uuid_);
        // These flags are optional booleans, and the hash tells an absent flag apart from false.
        io.optional("busy", t.busy_);
        io.optional("is_locked", t.is_locked_);
        io.optional("has_profile", t.has_profile_);
    }
};

template <>
struct Fields<UserMerchant> {
    template <class Io, class Self>
    static void visit(Io& io, Self& m) {
        io.required("name", m.name_);
        io.required("terminals", m.terminals_);
    }
};

template <>
struct Fields<MerchantListResponse> {
    template <class Io, class Self>
    static void visit(Io& io, Self& r) {
        io.required("merchants", r.merchants_);
    }
};

template <>
struct Fields<UserInfoResponse> {
    template <class Io, class Self>
    static void visit(Io& io, Self& r) {
        io.required("userInfo", r.userInfo_);
    }
};

}  // namespace zelcora::coding
