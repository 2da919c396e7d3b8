/*
 * Turns the metadata the device sends into the application's status and requirement types, builds
 * the sentences that describe a requirement, and writes Metadata as JSON. Writing goes through a
 * per-thread cache of the last value written and its exact text. An equal value gets that text
 * appended again, and any other value is written by the record codec and then kept when the text
 * is whole and small. deviceStatus puts the two mappings and the battery fields into one
 * DeviceStatus.
 */
#include "Networking/Metadata.hpp"

#include "Utilities/Utils.hpp"

#include <type_traits>

namespace zelcora {

namespace {

constexpr std::string_view requirementLeadIn = "Terminal device ";

// An absent status stays absent; active maps to foreground and paused to background.
std::optional<AppStatus> appStatus(std::optional<InternalAppStatus> status) {
    if (!status) return std::nullopt;
    switch (*status) {
        case InternalAppStatus::active: return AppStatus::foreground;
        case InternalAppStatus::paused: return AppStatus::background;
    }
    // Reached only for a value outside the listed enumerators.
    return std::nullopt;
}

// Each device requirement maps one to one onto a DeviceRequirement, and an absent one stays
// absent.
std::optional<DeviceRequirement> deviceRequirement(std::optional<AppRequirement> requirement) {
    if (!requirement) return std::nullopt;
    switch (requirement->value()) {
        case AppRequirement::permissions: return DeviceRequirement::needsPermissions;
        case AppRequirement::update: return DeviceRequirement::needsToUpdatePaymentPlugIn;
        case AppRequirement::installation: return DeviceRequirement::needsToInstallPaymentPlugIn;
        case AppRequirement::compatibility: return DeviceRequirement::needsToBeCompatible;
    }
    return std::nullopt;
}

}  // namespace

// The phrases are indexed by value_ in enumerator order, so update gives "Terminal device requires
// a Payment Plug-in update."
std::string AppRequirement::description() const {
    static constexpr std::array<std::string_view, 4> phrases{
        "requires permissions",
        "requires a Payment Plug-in update",
        "requires Payment Plug-in to be installed",
        "is not compatible",
    };
    return std::string(requirementLeadIn) + std::string(phrases[value_]) + ".";
}

std::string DeviceRequirement::description() const {
    // The phrase comes from the case name, all lower-case, with the plug-in's
    // proper name put back.
    std::string phrase = camelCaseToPlain(rawValue(value_));
    // Only the first character is lowered, and only when it is an ASCII capital.
    if (!phrase.empty() && phrase[0] >= 'A' && phrase[0] <= 'Z') phrase[0] = static_cast<char>(phrase[0] - 'A' + 'a');
    static constexpr std::string_view plain = "payment plug in";
    static constexpr std::string_view proper = "Payment Plug-in";
    // Only the first occurrence of the plain words is replaced.
    if (const std::size_t at = phrase.find(plain); at != std::string::npos) phrase.replace(at, plain.size(), proper);
    return std::string(requirementLeadIn) + phrase + ".";
}

namespace {

// The phone's own is some two hundred bytes; a larger one is not kept, so
// that what is kept stays small whatever is written.
constexpr std::size_t keptMetadataTextLimit = 1024;

// The value and the exact text written for it. value is empty until the first kept write, so no
// Metadata can match it before then.
struct WrittenMetadata {
    std::optional<Metadata> value;
    std::string text;
};

// thread_local gives each thread its own cache, so threads writing at once neither share nor
// overwrite one another's entry.
WrittenMetadata& lastWrittenMetadata() {
    thread_local WrittenMetadata last;
    return last;
}

}  // namespace

template <class Out>
void coding::Codec<Metadata>::write(Out& out, const Metadata& v, EncodeContext& ctx) {
    WrittenMetadata& last = lastWrittenMetadata();
    // The defaulted == compares every field, so one changed battery level or address misses the
    // cache.
    if (last.value == v) {
        out.append(last.text);
        return;
    }
    // What was written is kept; a size counted has no text to keep.
    const auto keep = [&](std::string_view text) {
        // Text from a failed encode, or longer than the limit, is not kept, and the earlier entry
        // then stays.
        if (ctx.failed() || text.size() > keptMetadataTextLimit) return;
        last.value = v;
        last.text.assign(text);
    };
    // For a string, the new text is everything appended after start.
    if constexpr (std::is_same_v<Out, std::string>) {
        const std::size_t start = out.size();
        RecordCodec<Metadata>::write(out, v, ctx);
        keep(std::string_view(out).substr(start));
    } else if constexpr (std::is_same_v<Out, JsonTextAt>) {
        const char* start = out.position();
        RecordCodec<Metadata>::write(out, v, ctx);
        // An overflowed buffer does not hold the whole text, so nothing is kept.
        if (!out.overflowed()) keep(std::string_view(start, static_cast<std::size_t>(out.position() - start)));
    } else {
        // Counting and piecewise sinks have no contiguous text to keep, though a cached value
        // still answers them at the top.
        RecordCodec<Metadata>::write(out, v, ctx);
    }
}

// The template is defined only here, so these four instantiations are the only sinks that link.
template void coding::Codec<Metadata>::write(std::string&, const Metadata&, EncodeContext&);
template void coding::Codec<Metadata>::write(coding::JsonSize&, const Metadata&, EncodeContext&);
template void coding::Codec<Metadata>::write(coding::JsonTextAt&, const Metadata&, EncodeContext&);
template void coding::Codec<Metadata>::write(coding::JsonPieces&, const Metadata&, EncodeContext&);

// batteryInfo is always built, even when both battery fields are empty.
DeviceStatus deviceStatus(const Metadata& metadata) {
    return DeviceStatus{
        .appStatus = appStatus(metadata.appStatus),
        .deviceRequirement = deviceRequirement(metadata.appRequirement),
        .batteryInfo = BatteryInfo{.level = metadata.battery_level, .status = metadata.battery_status},
    };
}

}  // namespace zelcora
