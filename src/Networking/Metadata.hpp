#pragma once

// The description of one end of the connection. The phone sends its own in
// the connect header and in every message header; the device sends its state
// and requirements the same way.

#include "Utilities/JsonCoding.hpp"

#include <zelcora/DeviceStatus.hpp>
#include <zelcora/EnumText.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelcora {

// The device application's state as the device sends it.
enum class InternalAppStatus { active, paused };

template <>
struct EnumText<InternalAppStatus> {
    static constexpr std::array<std::string_view, 2> texts{"active", "paused"};
};

// What the device application needs before it can serve, as the device sends
// it. A reply that carries one fails with its description.
class AppRequirement {
public:
    enum Value { permissions, update, installation, compatibility };

    // The first case, as for a plain enumeration; decoding fills it in.
    constexpr AppRequirement() noexcept = default;
    constexpr AppRequirement(Value value) noexcept : value_(value) {}
    constexpr Value value() const noexcept { return value_; }
    friend constexpr bool operator==(AppRequirement, AppRequirement) = default;

    // "Terminal device requires a Payment Plug-in update." and the like.
    std::string description() const;

private:
    Value value_ = permissions;
};

template <>
struct EnumText<AppRequirement::Value> {
    static constexpr std::array<std::string_view, 4> texts{"permissions", "update", "installation", "compatibility"};
};

struct Metadata {
    std::string platform;
    std::string device_id;
    std::string device_user;
    std::string os_version;
    std::optional<InternalAppStatus> appStatus;
    std::optional<AppRequirement> appRequirement;
    std::optional<std::string> ip_address;
    std::optional<std::string> profile_data;
    std::optional<std::string> battery_level;
    std::optional<std::string> battery_status;
    std::optional<std::map<std::string, std::int64_t>> stats = std::map<std::string, std::int64_t>{};
    std::optional<std::string> extra;

    friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The application's view of a device's metadata: its app status, its
// requirement and its battery (always present, possibly with nothing in it).
DeviceStatus deviceStatus(const Metadata& metadata);

template <>
struct coding::Codec<AppRequirement> {
    static bool decode(const bj::value& v, AppRequirement& out, DecodeContext& ctx, const Path& path) {
        AppRequirement::Value value{};
        if (!decodeValue(v, value, ctx, path)) return false;
        out = value;
        return true;
    }
    static bj::value encode(AppRequirement v, EncodeContext& ctx) { return encodeValue(v.value(), ctx); }
};

template <>
struct coding::Fields<Metadata> {
    template <class Io, class Self>
    static void visit(Io& io, Self& m) {
        io.required("platform", m.platform);
        io.required("device_id", m.device_id);
        io.required("device_user", m.device_user);
        io.required("os_version", m.os_version);
        io.optional("appStatus", m.appStatus);
        io.optional("appRequirement", m.appRequirement);
        io.optional("ip_address", m.ip_address);
        io.optional("profile_data", m.profile_data);
        io.optional("battery_level", m.battery_level);
        io.optional("battery_status", m.battery_status);
        io.optional("stats", m.stats);
        io.optional("extra", m.extra);
    }
};

// The phone writes the same metadata into every request until its address or
// battery changes: the text of the last one written (when small) is kept, per
// thread, and written again for an equal value. Defined for each place JSON
// text is written: std::string, JsonSize, JsonTextAt and JsonPieces.
template <>
struct coding::Codec<Metadata> : RecordCodec<Metadata> {
    template <class Out>
    static void write(Out& out, const Metadata& v, EncodeContext& ctx);
};

}  // namespace zelcora

template <>
struct std::hash<zelcora::AppRequirement> {
    std::size_t operator()(zelcora::AppRequirement requirement) const noexcept {
        return std::hash<int>{}(requirement.value());
    }
};
