// The progressive session's MP4 index: the parser once built, the one signal of the first
// finished build, and what the layout probe found.
//
// Threads: every method may be called from any thread. The parser and the build's state are
// guarded by one lock; the layout flags the statistics read are atomics; the probe's own
// findings (layoutProbed, moovEndByte) are written by the warm-up and read after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/thread_annotations.h"

namespace quilm::stream_proxy {

class Mp4Parser;  // stream_proxy/mp4/mp4_parser.h

class Mp4IndexState {
public:
    std::shared_ptr<Mp4Parser> parser() const;
    bool hasParser() const;
    void setParser(std::shared_ptr<Mp4Parser> parser);
    // Records that a build finished, with an index or without; the first finished build wakes the
    // waiters, and the playback operations then use the index or the linear estimate without
    // waiting again.
    void finishBuild(bool indexed);
    // Whether a build produced the index.
    bool indexed() const;
    // Waits up to the time-out for the build, returning as soon as it finished either way.
    void waitForIndex(dispatch::Duration timeout);

    // What the layout probe found: the mdat's offset when it saw one, and for a fast-start file
    // the end of its moov.
    void recordLayout(int64_t mdatStart, bool fastStart, int64_t moovEnd);
    void markLayoutProbed() { layoutProbed_ = true; }
    bool layoutProbed() const { return layoutProbed_; }
    int64_t moovEndByte() const { return moovEndByte_; }  // -1 unknown
    // Set by the warm-up while statistics may already be read (the registry does not wait for it).
    bool fastStart() const { return fastStart_; }
    void setFastStart(bool fastStart) { fastStart_ = fastStart; }
    int64_t mdatStartByte() const { return mdatStartByte_; }
    void setMdatStartByte(int64_t offset) { mdatStartByte_ = offset; }

private:
    friend class ProxySessionPeer;  // tests/support/progressive_session_peer.h

    mutable foundation::Mutex lock_;
    std::shared_ptr<Mp4Parser> parser_ GUARDED_BY(lock_);
    bool buildFinished_ GUARDED_BY(lock_) = false;
    bool indexed_ GUARDED_BY(lock_) = false;
    dispatch::Semaphore signal_{0};
    std::atomic<bool> fastStart_{false};
    std::atomic<int64_t> mdatStartByte_{-1};
    bool layoutProbed_ = false;
    int64_t moovEndByte_ = -1;
};

}  // namespace quilm::stream_proxy
