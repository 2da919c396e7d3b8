/*
 * Tests that ServiceTable folds many found and removed reports into one report per service
 * identity, and keeps the latest resolution of a present service. add returns true only for an
 * identity's first instance. remove returns a value only when the identity's last instance goes,
 * and that value carries the identity and lastResolution. remember keeps a resolution only while
 * the identity is present. removeAll empties the table and returns an entry for each identity.
 * Identities that differ only in name, type or domain are counted as separate services.
 */
#include "Connectivity/ServiceTable.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <string>
#include <vector>

namespace zelcora {
namespace {

const ServiceIdentity terminal{"Counter 1", "_zcterminal._tcp", "local"};
const ServiceIdentity other{"Counter 2", "_zcterminal._tcp", "local"};
// Three distinct instances of one identity: the identity stays present while any of them remains,
// whichever was added first.
constexpr ServiceInstance loIPv4{1, 0};
constexpr ServiceInstance loIPv6{1, 1};
constexpr ServiceInstance ethIPv4{2, 0};

// Builds a one-address resolution with only the family and port set. portOf reads that port back,
// so a test can tell which remember call was kept.
ServiceResolution resolutionOnPort(std::uint16_t port) {
    SocketAddress address;
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    return {"host.local", {address}};
}

std::uint16_t portOf(const ServiceResolution& resolution) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&resolution.addresses.front().storage)->sin_port);
}

// Avahi's reports, one per interface and protocol, and what each must turn into.
TEST(ServiceTableTest, OneFoundAndOneRemovedReportPerService) {
    enum class Op { add, remove };
    struct Step {
        Op op;
        ServiceIdentity identity;
        ServiceInstance instance;
        bool reported;
    };
    const std::vector<Step> steps{
        {Op::add, terminal, loIPv4, true},
        {Op::add, terminal, loIPv6, false},
        {Op::add, terminal, ethIPv4, false},
        {Op::add, terminal, loIPv4, false},  // a repeated report
        {Op::add, other, loIPv4, true},
        {Op::add, {"Counter 1", "_other._tcp", "local"}, loIPv4, true},
        {Op::add, {"Counter 1", "_zcterminal._tcp", "example.org"}, loIPv4, true},
        {Op::remove, terminal, loIPv6, false},
        {Op::remove, terminal, loIPv6, false},  // already gone
        {Op::remove, terminal, ethIPv4, false},
        {Op::remove, terminal, loIPv4, true},
        {Op::remove, terminal, loIPv4, false},  // the service is gone
        {Op::remove, {"Unknown", "_zcterminal._tcp", "local"}, loIPv4, false},
        {Op::add, terminal, ethIPv4, true},  // back again: new
    };
    ServiceTable table;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        // add's bool and the presence of remove's optional both count as "reported", so one step
        // list checks both directions.
        const bool reported = step.op == Op::add ? table.add(step.identity, step.instance)
                                                 : table.remove(step.identity, step.instance).has_value();
        EXPECT_EQ(reported, step.reported) << "step " << i << " (" << step.identity.name << ")";
    }
}

TEST(ServiceTableTest, RemovalCarriesTheLastResolutionOfThePresentService) {
    ServiceTable table;
    // terminal is not present yet, so this resolution is dropped rather than held for later.
    table.remember(terminal, resolutionOnPort(1000));  // not present: nothing to keep
    table.add(terminal, loIPv4);
    table.add(terminal, loIPv6);
    // Each remember replaces the previous one, so the removal below carries port 1002, not 1001.
    table.remember(terminal, resolutionOnPort(1001));
    table.remember(terminal, resolutionOnPort(1002));
    table.add(other, loIPv4);

    // loIPv4 still holds terminal, so removing loIPv6 reports nothing.
    EXPECT_FALSE(table.remove(terminal, loIPv6));
    const auto removed = table.remove(terminal, loIPv4);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->identity, terminal);
    ASSERT_TRUE(removed->lastResolution);
    EXPECT_EQ(portOf(*removed->lastResolution), 1002);

    // Nothing was remembered for other, so its removal reports no lastResolution.
    const auto unresolved = table.remove(other, loIPv4);
    ASSERT_TRUE(unresolved);
    EXPECT_FALSE(unresolved->lastResolution);

    // A service that comes back starts without the resolution of its past.
    table.add(terminal, loIPv4);
    // The re-added terminal has no resolution, which shows the earlier removal dropped port 1002.
    const auto again = table.remove(terminal, loIPv4);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->lastResolution);
}

TEST(ServiceTableTest, LosingTheDaemonRemovesEveryServiceWithItsResolution) {
    ServiceTable table;
    table.add(terminal, loIPv4);
    table.add(other, loIPv4);
    table.add(other, loIPv6);
    table.remember(other, resolutionOnPort(2000));

    // other's two instances give a single entry, and the test expects identities in the order they
    // were first added.
    const auto removed = table.removeAll();
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].identity, terminal);
    EXPECT_FALSE(removed[0].lastResolution);
    EXPECT_EQ(removed[1].identity, other);
    ASSERT_TRUE(removed[1].lastResolution);
    EXPECT_EQ(portOf(*removed[1].lastResolution), 2000);

    // The first removeAll left the table empty, so a later add of other counts as newly found.
    EXPECT_TRUE(table.removeAll().empty());
    EXPECT_TRUE(table.add(other, loIPv6)) << "seen again after the daemon returns: found anew";
}

}  // namespace
}  // namespace zelcora
