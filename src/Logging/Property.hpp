#pragma once

// The value of an analytics property: null, a Boolean, an integer, a double,
// a text, a list or a nested dictionary. Event properties are built from these
// and handed to the analytics client, which writes each kind as its JSON twin.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelcora {

class Property;

// A property dictionary. Keys are compared exactly; their order means nothing.
using Properties = std::map<std::string, Property, std::less<>>;
using PropertyList = std::vector<Property>;

class Property {
public:
    using Value = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, PropertyList, Properties>;

    Property() : value_(nullptr) {}
    Property(std::nullptr_t) : value_(nullptr) {}

    // Only a real bool becomes a Boolean: a text literal or a pointer would
    // otherwise convert to bool before it converted to a text.
    template <class T>
        requires std::same_as<T, bool>
    Property(T flag) : value_(flag) {}

    template <class T>
        requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
    Property(T number) : value_(static_cast<std::int64_t>(number)) {}

    template <class T>
        requires std::floating_point<T>
    Property(T number) : value_(static_cast<double>(number)) {}

    Property(std::string text) : value_(std::move(text)) {}
    Property(std::string_view text) : value_(std::string(text)) {}
    Property(const char* text) : value_(std::string(text)) {}

    Property(PropertyList list) : value_(std::move(list)) {}
    Property(Properties dictionary) : value_(std::move(dictionary)) {}

    // Out of line: g++ 12 inlines the variant's destruction into every caller
    // and then warns, wrongly, that other alternatives may be uninitialised.
    Property(const Property& other);
    Property(Property&& other) noexcept;
    Property& operator=(const Property& other);
    Property& operator=(Property&& other) noexcept;
    ~Property();

    const Value& value() const { return value_; }

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(value_); }

    // The held value when it is of kind T, else null.
    template <class T>
    const T* as() const {
        return std::get_if<T>(&value_);
    }

    // Cuts every text it holds, at any depth, to at most `limit` bytes in the
    // console's long-text form (boundedText); all else stays as it is.
    void boundTexts(std::size_t limit);

    // Roughly the bytes it holds in memory: itself, its texts and whatever
    // it nests. What a waiting analytics event is charged for.
    std::size_t footprint() const;

    friend bool operator==(const Property&, const Property&) = default;

private:
    Value value_;
};

// The footprint of a dictionary's entries, keys included, not of the map object.
std::size_t footprint(const Properties& dictionary);

}  // namespace zelcora
