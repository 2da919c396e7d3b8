#pragma once

// Fixtures for the record tests: the device's replies kept as files under
// tests/fixtures/records/, and small edits of them (one member replaced or
// removed) so a test names only what it changes.

#include "Utilities/JsonCoding.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelcora::testsupport {

namespace bj = boost::json;

inline std::string fixtureText(std::string_view name) {
    const std::string path = std::string(ZELCORA_FIXTURES_DIR) + "/records/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bj::value fixture(std::string_view name) { return bj::parse(fixtureText(name)); }

// The record a reply envelope carries.
inline bj::value responseOf(std::string_view name) { return fixture(name).at("response"); }

// `doc` with the member or element at the JSON pointer `pointer` set to the
// JSON text `replacement`, or removed when `replacement` is null. Setting a
// member that is not there adds it.
inline bj::value edited(bj::value doc, std::string_view pointer, const char* replacement) {
    const auto slash = pointer.rfind('/');
    bj::value& parent = slash == 0 ? doc : doc.at_pointer(pointer.substr(0, slash));
    const std::string_view last = pointer.substr(slash + 1);
    if (parent.is_array()) {
        bj::array& a = parent.get_array();
        const std::size_t index = std::stoul(std::string(last));
        if (replacement == nullptr) a.erase(a.begin() + static_cast<std::ptrdiff_t>(index));
        else a.at(index) = bj::parse(replacement);
    } else if (replacement == nullptr) {
        parent.get_object().erase(last);
    } else {
        parent.get_object()[last] = bj::parse(replacement);
    }
    return doc;
}

inline bj::value without(bj::value doc, std::string_view pointer) { return edited(std::move(doc), pointer, nullptr); }

// One edit of a fixture and the key path the decoder must blame for it.
struct FaultyEdit {
    const char* pointer;
    const char* replacement;  // JSON text; null removes the member
    const char* blamed;       // as the failure reason names it
};

template <class T>
::testing::AssertionResult failsAt(const bj::value& doc, std::string_view blamed) {
    auto decoded = coding::decodeJson<T>(doc);
    if (decoded) return ::testing::AssertionFailure() << "decoded, expected a failure at " << blamed;
    const std::string& reason = decoded.error().reason;
    if (reason.find("at \"" + std::string(blamed) + "\"") == std::string::npos) {
        return ::testing::AssertionFailure() << "failed with \"" << reason << "\", expected it at " << blamed;
    }
    return ::testing::AssertionSuccess();
}

// Decodes or fails the test with the decoder's reason.
template <class T>
T decodedOrFail(const bj::value& doc) {
    auto decoded = coding::decodeJson<T>(doc);
    if (!decoded) {
        ADD_FAILURE() << decoded.error().reason;
        return coding::Access::blank<T>();
    }
    return std::move(decoded).value();
}

template <class T>
bj::value encodedJson(const T& record) {
    auto encoded = coding::encodeJson(record);
    if (!encoded) {
        ADD_FAILURE() << encoded.error().reason;
        return nullptr;
    }
    return std::move(encoded).value();
}

}  // namespace zelcora::testsupport
