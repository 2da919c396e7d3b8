/*
 * Checks how job statuses, job types and reading events convert to and from their raw texts, and
 * how a progress word becomes a reading event or a reading error. Parsing accepts only exact
 * texts, and every status survives a round trip through its text. A progress word never fails to
 * parse: only "error" becomes a general reading error, and any other unmatched word becomes the
 * unknown event. A transport reading error keeps the transport failure it wraps.
 */
#include "Job/ReadingProgress.hpp"

#include <zelcora/JobKinds.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace zelcora {
namespace {

// Construction from a raw text is exact, letter case and blanks included.
TEST(JobKinds, RawTextsMatchExactly) {
    EXPECT_EQ(fromRawValue<JobStatus>("Cancel Acknowledged"), JobStatus::cancelAcknowledged);
    EXPECT_EQ(rawValue(JobStatus::cancelAcknowledged), "Cancel Acknowledged");
    EXPECT_EQ(fromRawValue<JobStatus>("Created"), JobStatus::created);
    // "cancelAcknowledged" is the enumerator's spelling, not its text, so it is refused like the
    // trailing blank and the empty text.
    for (std::string_view text : {"cancelAcknowledged", "created", "Processing ", ""}) {
        EXPECT_EQ(fromRawValue<JobStatus>(text), std::nullopt) << text;
    }
    EXPECT_EQ(fromRawValue<JobType>("reverse"), JobType::reverse);
    for (std::string_view text : {"reversal", "Purchase"}) {
        EXPECT_EQ(fromRawValue<JobType>(text), std::nullopt) << text;
    }
    EXPECT_EQ(fromRawValue<ReadingEvent>("pin"), ReadingEvent::pin);
    EXPECT_EQ(fromRawValue<ReadingEvent>("unknown"), ReadingEvent::unknown);
    for (std::string_view text : {"PIN", "error"}) {
        EXPECT_EQ(fromRawValue<ReadingEvent>(text), std::nullopt) << text;
    }
}

TEST(JobKinds, EveryStatusReadsBackFromItsText) {
    for (auto status : {JobStatus::created, JobStatus::processing, JobStatus::failed, JobStatus::completed,
                        JobStatus::cancelled, JobStatus::cancelAcknowledged}) {
        // Each of the six listed statuses must map to a text that parses back to the same status.
        EXPECT_EQ(fromRawValue<JobStatus>(rawValue(status)), status);
    }
}

TEST(JobKinds, AProgressWordBecomesAnEventOrAReadingError) {
    struct Case {
        std::string_view word;
        std::optional<ReadingEvent> event;  // none: a reading error
    };
    // Unlike fromRawValue, which refuses "PIN", readingProgress turns "Reading", "" and "ERROR"
    // into unknown rather than an error.
    const Case cases[] = {
        {"reading", ReadingEvent::reading}, {"approved", ReadingEvent::approved},
        {"Reading", ReadingEvent::unknown}, {"", ReadingEvent::unknown},
        {"unknown", ReadingEvent::unknown}, {"tapped", ReadingEvent::unknown},
        {"ERROR", ReadingEvent::unknown},   {"error", std::nullopt},
    };
    for (const Case& c : cases) {
        const ReadingProgress progress = readingProgress(c.word);
        if (c.event) {
            ASSERT_TRUE(progress) << c.word;
            EXPECT_EQ(*progress, *c.event) << c.word;
        } else {
            ASSERT_FALSE(progress) << c.word;
            // An error built from a progress word is general and wraps no transport failure.
            EXPECT_EQ(progress.error().kind(), ReadingError::Kind::general);
            EXPECT_EQ(progress.error().transportError(), nullptr);
        }
    }
    EXPECT_EQ(constants::error, "error");
}

TEST(JobKinds, AReadingErrorCarriesTheTransportFailure) {
    const auto error = ReadingError::transport(MessageTransportError::failedToBeReceived("Terminal is paused."));
    EXPECT_EQ(error.kind(), ReadingError::Kind::transport);
    ASSERT_NE(error.transportError(), nullptr);
    // The description puts the "Failed to receive a response. Reason: " prefix before the wrapped
    // reason.
    EXPECT_EQ(error.transportError()->description(), "Failed to receive a response. Reason: Terminal is paused.");
}

}  // namespace
}  // namespace zelcora
