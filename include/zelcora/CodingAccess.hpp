#pragma once

// Records keep their fields private and read-only. The SDK's JSON coding is the
// one outside party that fills them, through the field list each record
// befriends: `friend struct coding::Fields<Record>;`.
//
// A record with required fields has no public default constructor, since an
// empty one would hold made-up values (an approved purchase, a balanced
// reconciliation). Only the decoder starts from one, which it fills or
// throws away, through `friend struct coding::Access;`.

namespace zelcora::coding {

template <class T>
struct Fields;

struct Access;

}  // namespace zelcora::coding
