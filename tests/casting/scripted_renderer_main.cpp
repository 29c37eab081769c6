// The scripted renderer as a program, for running inside a network namespace:
//   scripted_renderer --bind ADDR [--port N] [--file PATH=FILE]... [--set-uri R] [--play R]
//                     [--ssdp] [--ssdp-reply FILE]... [--notify FILE]... [--redirect PATH=LOCATION]...
//                     [--record DIR]
// R is 200, 204, 500, 302, 701 (a UPnP fault) or none. Each --notify datagram is sent to the SSDP group every 300 ms.
// Prints "READY <port>" once it serves, records each request as DIR/req-<n>.txt (method, target, peer and SOAP action
// lines, a blank line, then the body) and each search as DIR/search-<n>.txt (the sender's address, a line feed, the
// datagram), and runs until SIGTERM or SIGINT.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/casting/scripted_renderer.h"

using quilm::casting_test::RecordedRequest;
using quilm::casting_test::RendererScript;
using quilm::casting_test::ScriptedRenderer;

namespace {
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

int main(int argc, char** argv) {
    try {
        RendererScript script;
        std::string recordDir;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
                return argv[++i];
            };
            if (a == "--bind")
                script.bindAddress = next();
            else if (a == "--port")
                script.httpPort = static_cast<uint16_t>(std::stoi(next()));
            else if (a == "--file") {
                const std::string v = next();
                const size_t eq = v.find('=');
                script.files[v.substr(0, eq)] = slurp(v.substr(eq + 1));
            } else if (a == "--set-uri")
                script.setUriReply = quilm::casting_test::soapReplyFromText(next());
            else if (a == "--play")
                script.playReply = quilm::casting_test::soapReplyFromText(next());
            else if (a == "--ssdp")
                script.ssdp = true;
            else if (a == "--ssdp-reply")
                script.ssdpReplies.push_back(slurp(next()));
            else if (a == "--notify")
                script.ssdpNotifies.push_back(slurp(next()));
            else if (a == "--record")
                recordDir = next();
            else if (a == "--redirect") {
                const std::string v = next();
                const size_t eq = v.find('=');
                script.redirects[v.substr(0, eq)] = v.substr(eq + 1);
            } else
                throw std::runtime_error("unknown argument " + a);
        }
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);

        ScriptedRenderer renderer(script);
        std::atomic<int> n{0};
        if (!recordDir.empty()) {
            renderer.setOnRequest([&](const RecordedRequest& r) {
                const std::string path = recordDir + "/req-" + std::to_string(n++) + ".txt";
                std::ofstream out(path + ".part", std::ios::binary);
                out << r.method << "\n" << r.target << "\n" << r.peer << "\n" << r.soapAction() << "\n\n" << r.body;
                out.close();
                std::rename((path + ".part").c_str(), path.c_str());
            });
            renderer.setOnSearch([&](const std::string& text, const std::string& from) {
                const std::string path = recordDir + "/search-" + std::to_string(n++) + ".txt";
                std::ofstream out(path + ".part", std::ios::binary);
                out << from << "\n" << text;
                out.close();
                std::rename((path + ".part").c_str(), path.c_str());
            });
        }
        std::cout << "READY " << renderer.port() << std::endl;
        int sig = 0;
        sigwait(&set, &sig);
        renderer.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "scripted_renderer: " << e.what() << std::endl;
        return 2;
    }
}
