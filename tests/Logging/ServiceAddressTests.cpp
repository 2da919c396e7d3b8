/*
 * Table-driven tests for parseServiceAddress and parseReportingDsn, which turn a URL into an
 * endpoint of security flag, host, port and target, and give a falsy result on rejection. Each
 * accepted address is checked field by field. Each rejected one is checked only for being falsy,
 * with the input or its index streamed into the failure message so a broken case names itself. A
 * reporting DSN also carries a 32-character lower-case key before the host and a numeric project
 * as the last path segment.
 */
#include "Logging/ServiceAddress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelcora {
namespace {

// One accepted address and the fields it must yield. The port is text and falls back to 443 for
// https and 80 for http when the address names none.
struct Accepted {
    const char* address;
    bool secure;
    const char* host;
    const char* port;
    const char* target;
};

TEST(ServiceAddress, AcceptsSecureAddressesAndPlainOnlyOnLoopback) {
    const Accepted cases[] = {
        {"https://analytics.example.com", true, "analytics.example.com", "443", ""},
        {"https://analytics.example.com/", true, "analytics.example.com", "443", "/"},
        {"https://analytics.example.com:8443/ingest", true, "analytics.example.com", "8443", "/ingest"},
        {"https://[2001:db8::1]/", true, "2001:db8::1", "443", "/"},
        {"http://127.0.0.1:9000", false, "127.0.0.1", "9000", ""},
        {"http://127.10.0.1", false, "127.10.0.1", "80", ""},
        {"http://[::1]:9000/x", false, "::1", "9000", "/x"},
    };
    for (const Accepted& c : cases) {
        const auto endpoint = parseServiceAddress(c.address);
        // ASSERT stops this case before its fields are dereferenced on a rejected address.
        ASSERT_TRUE(endpoint) << c.address;
        EXPECT_EQ(endpoint->secure, c.secure) << c.address;
        EXPECT_EQ(endpoint->host, c.host) << c.address;
        EXPECT_EQ(endpoint->port, c.port) << c.address;
        EXPECT_EQ(endpoint->target, c.target) << c.address;
    }
}

TEST(ServiceAddress, RejectsWhatDoesNotFit) {
    for (const char* address : {
             "",
             "analytics.example.com",              // not absolute
             "http://analytics.example.com",       // plain, not loopback
             "http://localhost:9000",              // a name may resolve anywhere
             "http://10.0.0.1",                    // plain, not loopback
             "ftp://analytics.example.com",        // other scheme
             "https://",                           // no host
             "https://user@analytics.example.com", // no user part here
             "https://analytics.example.com/?k=v", // no query
             "https://analytics.example.com/#f",   // no fragment
             "https://analytics.example.com:0",    // no port zero
         }) {
        // Each entry shows one rule: the scheme, the host, the loopback limit on http, and no user
        // part, query, fragment or port zero.
        EXPECT_FALSE(parseServiceAddress(address)) << address;
    }
}

// Thirty-two lower-case hexadecimal characters. The rejected DSN cases change exactly this length
// and case.
constexpr const char* key = "0123456789abcdef0123456789abcdef";

TEST(ReportingDsn, ReadsKeyHostAndProjectPath) {
    // The key goes into publicKey, and the project number stays in the target with its leading
    // slash.
    const auto reporting = parseReportingDsn(std::string("https://") + key + "@o1.reports.example.com/4500000000000001");
    ASSERT_TRUE(reporting);
    EXPECT_EQ(reporting->publicKey, key);
    EXPECT_TRUE(reporting->endpoint.secure);
    EXPECT_EQ(reporting->endpoint.host, "o1.reports.example.com");
    EXPECT_EQ(reporting->endpoint.port, "443");
    EXPECT_EQ(reporting->endpoint.target, "/4500000000000001");

    // A path before the project is kept in the target, so only the last segment must be numeric.
    // Plain http passes here only because the host is loopback.
    const auto local = parseReportingDsn(std::string("http://") + key + "@127.0.0.1:9000/prefix/42");
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->endpoint.secure);
    EXPECT_EQ(local->endpoint.target, "/prefix/42");
}

TEST(ReportingDsn, RejectsWhatDoesNotFit) {
    const std::string k = key;
    // Built as std::string so the key can be concatenated in. Failures are reported by index
    // because many entries share the same text.
    const std::vector<std::string> cases{
             "",
             "https://o1.reports.example.com/42",                          // no key
             "https://" + k + ":secret@o1.reports.example.com/42",         // a password
             "https://0123456789ABCDEF0123456789ABCDEF@o1.example.com/42", // upper case
             "https://0123456789abcdef@o1.example.com/42",                 // short key
             "https://" + k + "@o1.example.com",                           // no project
             "https://" + k + "@o1.example.com/",                          // empty project
             "https://" + k + "@o1.example.com/42/",                       // project not last
             "https://" + k + "@o1.example.com/project",                   // not a number
             "https://" + k + "@o1.example.com/42?x=1",                    // query
             "http://" + k + "@o1.example.com/42",                         // plain, not loopback
             "https://" + k + "@/42",                                      // no host
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(parseReportingDsn(cases[i])) << "case " << i;
}

}  // namespace
}  // namespace zelcora
