/*
 * Converts between JSON text and the Value variant type, and gives Value its typed accessors.
 * Reading goes through fromJson, which runs the Parser once over the text. The Parser returns
 * nullopt on any syntax error, on trailing text, or on nesting deeper than its cap. Writing goes
 * through toJson and the recursive writeJson, which uses writeString and writeDouble. Lookups on a
 * missing key, on an out-of-range index or on the wrong kind return shared static empty values, so
 * callers can chain lookups without checking each step.
 */
#include "platform/host/value.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/foundation/text.h"

namespace quilm::host {

namespace {

// Function-local statics give lookup misses a reference that stays valid for the life of the
// program, so callers never hold a dangling reference.
const Value& nullValue() {
    static const Value v;
    return v;
}

const Array& emptyArray() {
    static const Array a;
    return a;
}

const Object& emptyObject() {
    static const Object o;
    return o;
}

void writeString(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void writeDouble(std::string& out, double d) {
    // JSON has no NaN or infinity, so these are written as null and read back as a Null value, not
    // a Double.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // Shortest text that reads back as the same double.
    char buf[32];
    // Tries 15, 16, then 17 significant digits and keeps the first that strtod reads back exactly.
    // For example, 0.1 stops at 15 and prints "0.1". A finite double always round-trips by 17
    // digits.
    for (int precision = 15; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    out += buf;
    // Keep a double a double when it is read back.
    if (std::strpbrk(buf, ".eEn") == nullptr) out += ".0";
}

// Recursive-descent JSON reader with a nesting cap, so hostile input cannot exhaust the stack.
class Parser {
public:
    // Holds a reference to the text, so the string must outlive the Parser. fromJson meets this by
    // using a temporary Parser.
    explicit Parser(const std::string& text) : s_(text) {}

    // A value followed by anything other than whitespace fails, so "1 2" and "[1]x" are rejected.
    std::optional<Value> parseDocument() {
        auto v = parseValue(0);
        if (!v) return std::nullopt;
        skipSpace();
        if (pos_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    // Each level of object or array nesting passes depth + 1, and parseValue rejects any value
    // deeper than this.
    static constexpr int kMaxDepth = 256;

    // Only the four JSON whitespace characters are skipped.
    void skipSpace() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }

    // Advances only on a full match, so a partial word such as "tru" leaves pos_ unchanged.
    bool consume(const char* word) {
        size_t n = std::strlen(word);
        if (s_.compare(pos_, n, word) != 0) return false;
        pos_ += n;
        return true;
    }

    // Dispatches on the first non-space character. Literals are tried before numbers, and anything
    // unrecognised fails.
    std::optional<Value> parseValue(int depth) {
        if (depth > kMaxDepth) return std::nullopt;
        skipSpace();
        if (pos_ >= s_.size()) return std::nullopt;
        char c = s_[pos_];
        if (c == '{') return parseObject(depth);
        if (c == '[') return parseArray(depth);
        if (c == '"') {
            auto str = parseString();
            if (!str) return std::nullopt;
            return Value(std::move(*str));
        }
        if (consume("true")) return Value(true);
        if (consume("false")) return Value(false);
        if (consume("null")) return Value();
        if (c == '-' || (c >= '0' && c <= '9')) return parseNumber();
        return std::nullopt;
    }

    std::optional<Value> parseObject(int depth) {
        ++pos_;  // {
        Object obj;
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return Value(std::move(obj));
        }
        for (;;) {
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
            auto key = parseString();
            if (!key) return std::nullopt;
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_] != ':') return std::nullopt;
            ++pos_;
            auto v = parseValue(depth + 1);
            if (!v) return std::nullopt;
            // A repeated key keeps its last value, because assignment overwrites the earlier
            // entry.
            obj[*key] = std::move(*v);
            skipSpace();
            if (pos_ >= s_.size()) return std::nullopt;
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == '}') {
                ++pos_;
                return Value(std::move(obj));
            }
            // Any character other than ',' or '}' after a member fails. A trailing comma also
            // fails, because the next loop pass requires a quote.
            return std::nullopt;
        }
    }

    std::optional<Value> parseArray(int depth) {
        ++pos_;  // [
        Array arr;
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return Value(std::move(arr));
        }
        for (;;) {
            auto v = parseValue(depth + 1);
            if (!v) return std::nullopt;
            arr.push_back(std::move(*v));
            skipSpace();
            if (pos_ >= s_.size()) return std::nullopt;
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == ']') {
                ++pos_;
                return Value(std::move(arr));
            }
            // A trailing comma such as "[1,]" fails, because parseValue then sees ']'.
            return std::nullopt;
        }
    }

    // Reads exactly four hex digits of either case and shifts each into v. For example, "00e9"
    // gives 0xE9.
    std::optional<uint32_t> parseHex4() {
        if (pos_ + 4 > s_.size()) return std::nullopt;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                return std::nullopt;
        }
        return v;
    }

    std::optional<std::string> parseString() {
        ++pos_;  // "
        std::string out;
        while (pos_ < s_.size()) {
            unsigned char c = s_[pos_++];
            if (c == '"') return out;
            // Raw control characters must be escaped inside JSON strings, so an unescaped one
            // fails the parse.
            if (c < 0x20) return std::nullopt;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= s_.size()) return std::nullopt;
            char e = s_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    auto cp = parseHex4();
                    if (!cp) return std::nullopt;
                    if (*cp >= 0xD800 && *cp < 0xDC00) {
                        // A high surrogate must be followed by its low half.
                        if (!consume("\\u")) return std::nullopt;
                        auto lo = parseHex4();
                        if (!lo || *lo < 0xDC00 || *lo >= 0xE000) return std::nullopt;
                        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
                    } else if (*cp >= 0xDC00 && *cp < 0xE000) {
                        // A low surrogate with no high surrogate before it is rejected.
                        return std::nullopt;
                    }
                    foundation::appendUtf8(out, *cp);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        // The input ended before the closing quote.
        return std::nullopt;
    }

    // Follows the JSON number grammar. A leading zero ends the integer part, so "01" stops after
    // "0" and the caller then fails on the '1'. A '.' or exponent must be followed by at least one
    // digit.
    std::optional<Value> parseNumber() {
        size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        if (pos_ >= s_.size()) return std::nullopt;
        if (s_[pos_] == '0') {
            ++pos_;
        } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        } else {
            return std::nullopt;
        }
        bool integral = true;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            integral = false;
            ++pos_;
            size_t digits = pos_;
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
            if (pos_ == digits) return std::nullopt;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            size_t digits = pos_;
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
            if (pos_ == digits) return std::nullopt;
        }
        std::string text = s_.substr(start, pos_ - start);
        // Numbers with no fraction and no exponent become Int. Note that "-0" reads as the integer
        // 0, so its sign is lost.
        if (integral) {
            errno = 0;
            char* end = nullptr;
            long long v = std::strtoll(text.c_str(), &end, 10);
            // strtoll sets ERANGE on overflow. For example, "9223372036854775808" falls through
            // and becomes a Double.
            if (errno == 0 && end && *end == '\0') return Value(static_cast<int64_t>(v));
            // Out of the integer range: keep it as a double.
        }
        return Value(std::strtod(text.c_str(), nullptr));
    }

    const std::string& s_;
    size_t pos_ = 0;
};

void writeJson(std::string& out, const Value& v) {
    // Recurses through arrays and objects with no depth limit. Object members are written in the
    // Object's own iteration order.
    switch (v.kind()) {
        case Value::Kind::Null:
            out += "null";
            break;
        case Value::Kind::Bool:
            out += v.asBool() ? "true" : "false";
            break;
        case Value::Kind::Int:
            out += std::to_string(v.asInt());
            break;
        case Value::Kind::Double:
            writeDouble(out, v.asDouble());
            break;
        case Value::Kind::String:
            writeString(out, v.asString());
            break;
        case Value::Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.asArray()) {
                if (!first) out += ',';
                first = false;
                writeJson(out, e);
            }
            out += ']';
            break;
        }
        case Value::Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.asObject()) {
                if (!first) out += ',';
                first = false;
                writeString(out, k);
                out += ':';
                writeJson(out, e);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

// Maps the variant index to Kind. This relies on the alternatives being declared in this order,
// and any index above 5 is reported as Object.
Value::Kind Value::kind() const {
    switch (v_.index()) {
        case 0:
            return Kind::Null;
        case 1:
            return Kind::Bool;
        case 2:
            return Kind::Int;
        case 3:
            return Kind::Double;
        case 4:
            return Kind::String;
        case 5:
            return Kind::Array;
        default:
            return Kind::Object;
    }
}

// A fallback is returned for every kind other than Bool, so nothing is converted to bool.
bool Value::asBool(bool fallback) const {
    if (auto b = std::get_if<bool>(&v_)) return *b;
    return fallback;
}

// An Int widens to double, and values above 2^53 may lose precision.
double Value::asDouble(double fallback) const {
    if (auto d = std::get_if<double>(&v_)) return *d;
    if (auto i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
    return fallback;
}

// A Double is truncated toward zero (2.9 gives 2, -2.9 gives -2) and saturated at the int64
// limits. NaN and infinity return the fallback.
int64_t Value::asInt(int64_t fallback) const {
    if (auto i = std::get_if<int64_t>(&v_)) return *i;
    if (auto d = std::get_if<double>(&v_)) {
        if (!std::isfinite(*d)) return fallback;
        // 2^63 is exactly representable; anything at or beyond it would overflow the cast.
        constexpr double kLimit = 9223372036854775808.0;
        if (*d >= kLimit) return std::numeric_limits<int64_t>::max();
        // Exactly -2^63 is in range and passes to the cast below.
        if (*d < -kLimit) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(*d);
    }
    return fallback;
}

// Returns a copy, and never converts numbers or other kinds to text.
std::string Value::asString(std::string fallback) const {
    if (auto s = std::get_if<std::string>(&v_)) return *s;
    return fallback;
}

// Returns the array held behind the shared pointer, or the static empty array for any other kind.
const Array& Value::asArray() const {
    if (auto a = std::get_if<std::shared_ptr<Array>>(&v_)) return **a;
    return emptyArray();
}

const Object& Value::asObject() const {
    if (auto o = std::get_if<std::shared_ptr<Object>>(&v_)) return **o;
    return emptyObject();
}

// A missing key or a non-object gives the static Null, so lookups like v["a"]["b"] are valid even
// when "a" is absent.
const Value& Value::operator[](const std::string& key) const {
    const auto& obj = asObject();
    auto it = obj.find(key);
    return it == obj.end() ? nullValue() : it->second;
}

// An out-of-range index or a non-array gives the static Null.
const Value& Value::operator[](size_t index) const {
    const auto& arr = asArray();
    return index < arr.size() ? arr[index] : nullValue();
}

// Returns false for every non-object, because asObject gives the empty map.
bool Value::has(const std::string& key) const { return asObject().count(key) != 0; }

std::string Value::toJson() const {
    std::string out;
    writeJson(out, *this);
    return out;
}

// Returns nullopt on malformed input, with no error position.
std::optional<Value> Value::fromJson(const std::string& text) { return Parser(text).parseDocument(); }

bool Value::operator==(const Value& other) const {
    // Kinds must match exactly, so Int 1 and Double 1.0 are unequal. This is why writeDouble keeps
    // doubles distinguishable.
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case Kind::Null:
            return true;
        case Kind::Bool:
            return asBool() == other.asBool();
        case Kind::Int:
            return asInt() == other.asInt();
        case Kind::Double:
            // Uses plain double comparison, so a NaN value never equals itself.
            return asDouble() == other.asDouble();
        case Kind::String:
            return asString() == other.asString();
        case Kind::Array:
            // Containers are compared element by element through their own equality, which
            // recurses into this operator for nested values.
            return asArray() == other.asArray();
        case Kind::Object:
            return asObject() == other.asObject();
    }
    return false;
}

}  // namespace quilm::host
