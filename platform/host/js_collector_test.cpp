// Values crossing between native code and the JavaScript while the collector runs every few
// hundred allocations: large nested values (thousands of objects holding arrays and strings, as
// buffer progress and device lists are) must arrive whole in both directions, call after call.
// The collector is set before the first context exists; a binary of its own keeps the other host
// tests at the engine's normal pace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "platform/host/host.h"

namespace quilm::host {
namespace {

using namespace std::chrono_literals;

// Read by the engine once, when the first context is made; an outside setting wins.
const bool kCollectorOften = [] {
    ::setenv("JSC_slowPathAllocsBetweenGCs", "500", 0);
    return true;
}();

constexpr int64_t kChunk = 524288;

// count objects like the buffer progress's segments, each with an array and a string of its own.
Value segments(int64_t count) {
    Array list;
    list.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        list.push_back(Value(Object{{"startByte", Value(i * kChunk)},
                                    {"endByte", Value((i + 1) * kChunk)},
                                    {"parts", Value(Array{Value(i), Value("p" + std::to_string(i)), Value(i * 0.5)})},
                                    {"label", Value("chunk-" + std::to_string(i))}}));
    }
    return Value(Object{{"segments", Value(list)}, {"chunkSegments", Value(std::move(list))}});
}

// How many of the segments a value from the JavaScript holds whole.
int64_t wholeSegments(const Value& v) {
    if (!v.isArray()) return -1;
    int64_t whole = 0, i = 0;
    for (const auto& s : v.asArray()) {
        const auto& o = s.asObject();
        auto at = [&](const char* k) {
            auto it = o.find(k);
            return it == o.end() ? Value() : it->second;
        };
        const Value parts = at("parts");
        const Value made = at("made");  // made by a getter while the conversion runs
        bool ok = at("startByte") == Value(i * kChunk) && at("endByte") == Value((i + 1) * kChunk) &&
                  at("label") == Value("chunk-" + std::to_string(i)) && parts.isArray() && parts.asArray().size() == 2 &&
                  parts.asArray()[1] == Value("p" + std::to_string(i)) && made.isArray() && made.asArray().size() == 2 &&
                  made.asArray()[0] == Value("m" + std::to_string(i));
        whole += ok ? 1 : 0;
        ++i;
    }
    return whole;
}

ModuleDefinition bulkModule() {
    ModuleDefinition def;
    def.name = "Bulk";
    def.asyncFunctions["segments"] = [](const Array& args, Promise p) { p.resolve(segments(args[0].asInt())); };
    def.asyncFunctions["wholeSegments"] = [](const Array& args, Promise p) { p.resolve(Value(wholeSegments(args[0]))); };
    return def;
}

class BulkProvider : public AppDependencyProvider {
public:
    std::vector<std::function<ModuleDefinition()>> modules() const override { return {bulkModule}; }
};

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kCollectorOften);
        RuntimeOptions options;
        options.dependencyProvider = std::make_shared<BulkProvider>();
        options.consoleSink = [this](ConsoleStream, const std::string& line) {
            std::lock_guard g(mutex_);
            lines_.push_back(line);
        };
        runtime_ = createRuntime(std::move(options));
    }
    void TearDown() override { runtime_->shutdown(); }

    // The console's lines once one starts with prefix (or every line so far after the time-out).
    std::vector<std::string> waitForLineStarting(const std::string& prefix) {
        dispatch::runMainLoopUntil(
            [&] {
                std::lock_guard g(mutex_);
                for (const auto& l : lines_)
                    if (l.rfind(prefix, 0) == 0) return true;
                return false;
            },
            60s);
        std::lock_guard g(mutex_);
        return lines_;
    }

    std::shared_ptr<Runtime> runtime_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Checks every segment of a list in the JavaScript; a value the collector freed shows as a wrong
// shape here (or as a crash).
const char* const kCheckSegments = R"(
    globalThis.badSegments = (list, n) => {
        let bad = list.length === n ? 0 : 1;
        for (let k = 0; k < list.length; k++) {
            const s = list[k];
            if (!s || s.startByte !== k * 524288 || s.endByte - s.startByte !== 524288 || s.label !== 'chunk-' + k ||
                !Array.isArray(s.parts) || s.parts.length !== 3 || s.parts[1] !== 'p' + k)
                bad++;
        }
        return bad;
    };
)";

TEST_F(CollectorTest, LargeNestedValuesReachTheJavaScriptWholeCallAfterCall) {
    runtime_->evaluateScript(kCheckSegments);
    runtime_->evaluateScript(R"((async () => {
        let bad = 0;
        for (let i = 0; i < 12; i++) {
            const p = await NativeModules.Bulk.segments(2000);
            bad += badSegments(p.segments, 2000) + badSegments(p.chunkSegments, 2000);
        }
        console.log('DONE bad=' + bad);
    })().catch(e => console.log('DONE failed ' + e));)");
    auto lines = waitForLineStarting("DONE");
    EXPECT_EQ(lines, std::vector<std::string>{"DONE bad=0"});

    // Events carry the same values (device lists from a flood of replies).
    runtime_->evaluateScript(R"(
        let events = 0, eventBad = 0;
        new NativeEventEmitter().addListener('BulkEvent', p => {
            eventBad += badSegments(p.segments, 1500);
            if (++events === 12) console.log('EVENTS bad=' + eventBad);
        });
    )");
    for (int i = 0; i < 12; ++i) runtime_->emitEvent("BulkEvent", segments(1500));
    lines = waitForLineStarting("EVENTS");
    EXPECT_EQ(lines.back(), "EVENTS bad=0");
}

TEST_F(CollectorTest, LargeNestedValuesReachNativeCodeWholeCallAfterCall) {
    runtime_->evaluateScript(R"((async () => {
        const results = [];
        for (let i = 0; i < 12; i++) {
            const list = [];
            for (let k = 0; k < 2000; k++)
                list.push({startByte: k * 524288, endByte: (k + 1) * 524288, parts: [k, 'p' + k],
                           label: 'chunk-' + k, get made() { return ['m' + k, {k}]; }});
            results.push(await NativeModules.Bulk.wholeSegments(list));
        }
        console.log('DONE ' + results.join());
    })().catch(e => console.log('DONE failed ' + e));)");
    auto lines = waitForLineStarting("DONE");
    std::string expected = "DONE 2000";
    for (int i = 1; i < 12; ++i) expected += ",2000";
    EXPECT_EQ(lines, std::vector<std::string>{expected});
}

}  // namespace
}  // namespace quilm::host
