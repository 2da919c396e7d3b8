#pragma once

// The kinds of payment job, the statuses a job moves through and the two
// things an application can ask of a job.

#include <zelcora/EnumText.hpp>

#include <array>
#include <string_view>

namespace zelcora {

// The kind of job. Its wire text is also the operation the job's request
// names: a reverse job sends "reverse".
enum class JobType { purchase, refund, reverse, reconcile };

template <>
struct EnumText<JobType> {
    static constexpr std::array<std::string_view, 4> texts{"purchase", "refund", "reverse", "reconcile"};
};

// Where a job stands. Its texts are for people: refusals quote them.
enum class JobStatus { created, processing, failed, completed, cancelled, cancelAcknowledged };

template <>
struct EnumText<JobStatus> {
    static constexpr std::array<std::string_view, 6> texts{"Created",   "Processing", "Failed",
                                                           "Completed", "Cancelled",  "Cancel Acknowledged"};
};

enum class JobAction { start, cancel };

}  // namespace zelcora
