// The one Range parser in both of its forms: what the HLS session may pass upstream (one range
// of bare digits) and what the progressive session serves (the first range of a list, blanks and
// signs allowed), and the span a range names within a resource.
#include "stream_proxy/http/byte_range.h"

#include <gtest/gtest.h>

namespace quilm::stream_proxy {
namespace {

std::optional<std::string> read(std::string_view value, RangeForm form) {
    auto r = parseByteRange(value, form);
    return r ? std::optional<std::string>(r->headerValue()) : std::nullopt;
}

TEST(ByteRange, BothForms) {
    using S = std::optional<std::string>;
    struct Case {
        const char* value;
        S singleOnly, firstOfList;
    } cases[] = {
        {"bytes=0-", "bytes=0-", "bytes=0-"},
        {"BYTES=100-199", "bytes=100-199", "bytes=100-199"},
        {"bytes=-500", "bytes=-500", "bytes=-500"},
        {"bytes=0-0", "bytes=0-0", "bytes=0-0"},
        {"bytes=0-499,600-700", S{}, "bytes=0-499"},
        {"bytes=,,7-8", S{}, "bytes=7-8"},
        {"bytes= 10 - 20", S{}, "bytes=10-20"},
        {"bytes=\v1-\f2", S{}, "bytes=1-2"},
        {"bytes=+1-+2", S{}, "bytes=1-2"},
        {"bytes=0--0", S{}, "bytes=0-0"},
        {"bytes=1--2", S{}, S{}},
        {"bytes=--5", S{}, S{}},
        {"bytes=+-5", S{}, S{}},
        {"bytes=5-4", S{}, S{}},
        {"bytes=-0", S{}, S{}},
        {"bytes=-", S{}, S{}},
        {"bytes= - ", S{}, S{}},
        {"bytes=", S{}, S{}},
        {"bytes=abc", S{}, S{}},
        {"bytes=1-2\r\nX: 1", S{}, S{}},
        {"bytes =1-2", S{}, S{}},
        {" bytes=1-2", S{}, S{}},  // the callers trim the value
        {"items=1-2", S{}, S{}},
        // 18 digits are read in both forms; 19 only up to the largest 64-bit number, and only
        // where the value is not passed on.
        {"bytes=999999999999999999-", "bytes=999999999999999999-", "bytes=999999999999999999-"},
        {"bytes=9223372036854775807-", S{}, "bytes=9223372036854775807-"},
        {"bytes=9223372036854775808-", S{}, S{}},
        {"bytes=99999999999999999999-", S{}, S{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(read(c.value, RangeForm::SingleOnly), c.singleOnly);
        EXPECT_EQ(read(c.value, RangeForm::FirstOfList), c.firstOfList);
    }
}

TEST(ByteRange, SpanWithinResource) {
    using Span = std::optional<std::pair<int64_t, int64_t>>;
    struct Case {
        const char* value;
        int64_t size;
        Span span;
    } cases[] = {
        {"bytes=100-", 1000, Span{{100, 999}}},
        {"bytes=100-5000", 1000, Span{{100, 999}}},
        {"bytes=100-100", 1000, Span{{100, 100}}},
        {"bytes=-300", 1000, Span{{700, 999}}},
        {"bytes=-3000", 1000, Span{{0, 999}}},
        {"bytes=999-", 1000, Span{{999, 999}}},
        {"bytes=1000-", 1000, Span{}},
        {"bytes=0-", 0, Span{}},
        {"bytes=-5", 0, Span{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto range = parseByteRange(c.value, RangeForm::SingleOnly);
        ASSERT_TRUE(range);
        EXPECT_EQ(resolveClientRange(*range, c.size), c.span);
    }
}

}  // namespace
}  // namespace quilm::stream_proxy
