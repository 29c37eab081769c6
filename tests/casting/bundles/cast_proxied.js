// Casts a proxied source: asks the stream proxy for a URL reachable on the local network, finds
// the renderer and makes it play that URL, then keeps the proxy serving until the test ends it.
// Launch options: { "source": upstream URL, "deviceId": renderer id, or "deviceName": its name,
// and optionally "castHost": the host the proxy URL is cast with instead of its own, and
// "otherUrl": a URL cast first, whose outcome is printed as "RESULT other" }.
'use strict';

const DLNA = NativeModules.DLNAModule;
const Proxy = NativeModules.VideoStreamProxy;

async function run(props) {
  const proxyUrl = await Proxy.resolveProxyUrl(props.source, {}, { lanAccessible: true });
  console.log('PROXY ' + proxyUrl);
  const found = new Promise((resolve) => {
    const emitter = new NativeEventEmitter(NativeModules.DLNAEventEmitter);
    emitter.addListener('DLNADeviceFound', (event) => {
      const device = event.devices.find((d) => d.id === props.deviceId || d.name === props.deviceName);
      if (device) resolve(device);
    });
  });
  DLNA.startSearch();
  const device = await found;
  DLNA.stopSearch();
  console.log('FOUND ' + JSON.stringify(device));
  const cast = (url) => DLNA.castVideo(device.id, device.address, url, 'Proxied clip').then(
    (value) => ({ value }), (e) => ({ code: e.code, message: e.message }));
  if (props.otherUrl) console.log('RESULT other ' + JSON.stringify(await cast(props.otherUrl)));
  const castUrl = props.castHost ? proxyUrl.replace(/^http:\/\/[^:/]+/, 'http://' + props.castHost) : proxyUrl;
  console.log('RESULT cast ' + JSON.stringify(await cast(castUrl)));
}

AppRegistry.registerComponent('quilm', () => (props) => {
  run(props).catch((e) => {
    console.error('cast bundle failed: ' + (e && e.code ? e.code + ' ' : '') + (e && e.message ? e.message : e));
    nativeHost.exit(1);
  });
});
