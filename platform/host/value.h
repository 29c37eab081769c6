// Dynamic values exchanged with the JavaScript: null, booleans, integers and doubles kept apart,
// text, arrays and objects.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quilm::host {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

class Value {
public:
    enum class Kind { Null, Bool, Int, Double, String, Array, Object };

    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t{i}) {}
    Value(long i) : v_(int64_t{i}) {}
    Value(long long i) : v_(int64_t{i}) {}
    Value(unsigned i) : v_(int64_t{i}) {}
    // Sizes and counts; values above the integer range are clamped to its maximum.
    Value(unsigned long i) : v_(clampUnsigned(i)) {}
    Value(unsigned long long i) : v_(clampUnsigned(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
    Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}

    Kind kind() const;
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isInt() const { return kind() == Kind::Int; }
    bool isDouble() const { return kind() == Kind::Double; }
    bool isNumber() const { return isInt() || isDouble(); }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isObject() const { return kind() == Kind::Object; }

    // Typed reads; a value of another kind gives the fallback.
    bool asBool(bool fallback = false) const;
    double asDouble(double fallback = 0) const;  // Int or Double
    int64_t asInt(int64_t fallback = 0) const;   // Int, or a finite Double truncated and clamped
    std::string asString(std::string fallback = {}) const;
    const Array& asArray() const;    // empty array for other kinds
    const Object& asObject() const;  // empty object for other kinds

    // Member of an object (null when absent or not an object); element of an array.
    const Value& operator[](const std::string& key) const;
    const Value& operator[](size_t index) const;
    bool has(const std::string& key) const;

    // JSON text of the value (for logs and tests); non-finite doubles become null.
    std::string toJson() const;
    static std::optional<Value> fromJson(const std::string& text);

    bool operator==(const Value& other) const;

private:
    static int64_t clampUnsigned(unsigned long long i) {
        return i > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(i);
    }
    std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> v_;
};

}  // namespace quilm::host
