#pragma once

// Records keep their fields private and read-only. The SDK's JSON coding is the
// one outside party that fills them, through the field list each record
// befriends: `friend struct coding::Fields<Record>;`.

namespace zelcora::coding {

template <class T>
struct Fields;

}  // namespace zelcora::coding
