/*
 * Sets up a Rygel renderer inside a PeerNamespace and queries it over SOAP with curl.
 * startRygelRenderer writes a config that enables only the Playbin plugin, starts rygel under its
 * own D-Bus session in a process group of its own, and waits for its port. queryAVTransport posts
 * one AVTransport action and returns the reply body.
 */
#include "tests/casting/rygel_renderer.h"

#include <chrono>

#include "tests/support/test_util.h"

namespace quilm::casting_test {

bool startRygelRenderer(PeerNamespace& ns, const std::string& dir, int port, const std::string& title) {
    test_support::runCommand({"mkdir", "-p", dir + "/config", dir + "/cache", dir + "/data"});
    // Every other plugin is switched off and the interface is the peer's end, so the renderer
    // shows up only over the pair.
    test_support::writeFile(dir + "/config/rygel.conf",
                            "[general]\nipv6=false\nenable-transcoding=false\ninterface=" +
                                std::string(PeerNamespace::kPeerInterface) + "\nport=" + std::to_string(port) +
                                "\nlog-level=*:3\nallow-upload=false\nallow-deletion=false\n"
                                "media-engine=librygel-media-engine-gst.so\n"
                                "[Playbin]\nenabled=true\ntitle=" +
                                title +
                                "\n[MediaExport]\nenabled=false\n[Tracker]\nenabled=false\n[Tracker3]\nenabled=false\n"
                                "[LMS]\nenabled=false\n[GstLaunch]\nenabled=false\n[MPRIS]\nenabled=false\n"
                                "[External]\nenabled=false\n[Ruih]\nenabled=false\n");
    // env points HOME and the XDG directories under dir so that rygel reads this rygel.conf. The
    // own process group lets stopProcess end dbus-run-session's helpers along with it.
    ns.spawn({"env", "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/config", "XDG_CACHE_HOME=" + dir + "/cache",
              "XDG_DATA_HOME=" + dir + "/data",
              // Fake sinks outrank the real ones: the renderer plays without a display or sound card.
              "GST_PLUGIN_FEATURE_RANK=fakevideosink:400,fakeaudiosink:400", "dbus-run-session", "--", "rygel"},
             dir + "/rygel.out", dir + "/rygel.err", true);
    // Checks the port at the peer's address, since rygel is bound to the peer's interface.
    return test_support::waitForPort(port, std::chrono::seconds(20), ns.peerAddress());
}

std::string queryAVTransport(const std::string& controlURL, const std::string& serviceType, const std::string& action) {
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + serviceType + "\"><InstanceID>0</InstanceID></u:" + action + "></s:Body></s:Envelope>";
    // -s keeps curl's progress text out of the output; a failed or timed-out request yields
    // whatever curl printed on stdout.
    return test_support::runCommand(
               {"curl", "-s", "--max-time", "5", "-X", "POST", "-H", "Content-Type: text/xml; charset=\"utf-8\"", "-H",
                "SOAPAction: \"" + serviceType + "#" + action + "\"", "--data-binary", body, controlURL},
               std::chrono::seconds(10))
        .out;
}

}  // namespace quilm::casting_test
