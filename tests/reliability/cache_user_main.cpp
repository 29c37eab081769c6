// Another process sharing the caches folder: it runs an engine of its own on the port given,
// resolves the source URL given (its warm-up caches what it needs), prints "READY <proxy URL>"
// (or "FAILED <message>") and then serves until its standard input ends.
//   reliability_cache_user PORT SOURCE_URL
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "stream_proxy/engine/video_stream_proxy_engine.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT SOURCE_URL\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    quilm::stream_proxy::EngineConfiguration configuration;
    configuration.port = std::atoi(argv[1]);
    auto engine = std::make_shared<quilm::stream_proxy::VideoStreamProxyEngine>(configuration);
    auto created = engine->createSession(argv[2], {});
    if (!created.ok()) {
        std::printf("FAILED %s\n", created.error().message.c_str());
        std::fflush(stdout);
        _exit(1);
    }
    std::printf("READY %s\n", created->c_str());
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    engine->finishForExit(quilm::dispatch::Clock::now() + std::chrono::seconds(5));
    _exit(0);
}
