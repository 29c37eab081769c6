// DLNA from the JavaScript: search until the scripted renderer is reported by "DLNADeviceFound",
// then take every path of castVideo once. Launch options:
//   { "deviceId": id to wait for, "renderers": { "ok": "host:port", "setUri500": ..., "play500": ...,
//     "badControl": ... }, "timeoutMs": n }
// Prints "EVENT <json>" per event and "RESULT <label> <json>" per call, then exits 0.
'use strict';

const DLNA = NativeModules.DLNAModule;

function settle(promise) {
  return promise.then((value) => ({ value }), (e) => ({ code: e.code, message: e.message }));
}

async function report(label, promise) {
  const outcome = await settle(promise);
  console.log('RESULT ' + label + ' ' + JSON.stringify(outcome));
  return outcome;
}

async function run(props) {
  const found = new Promise((resolve) => {
    const emitter = new NativeEventEmitter(NativeModules.DLNAEventEmitter);
    const sub = emitter.addListener('DLNADeviceFound', (event) => {
      console.log('EVENT ' + JSON.stringify(event));
      const device = event.devices.find((d) => d.id === props.deviceId);
      if (device) {
        sub.remove();
        resolve(device);
      }
    });
  });

  await report('castWithoutDevice', DLNA.castVideo('uuid:nobody', '10.231.7.2', 'http://10.231.7.1/v.mp4', 'x'));
  await report('startSearch', DLNA.startSearch());
  const device = await Promise.race([
    found,
    new Promise((resolve) => setTimeout(() => resolve(null), props.timeoutMs || 20000)),
  ]);
  console.log('FOUND ' + JSON.stringify(device));
  DLNA.stopSearch();
  await report('devicesAfterStop', DLNA.getAvailableDevices());

  const url = 'http://10.231.7.1:17654/v/abc/media?a=1&b=2';
  for (const [label, address] of Object.entries(props.renderers || {})) {
    await report('connect_' + label, DLNA.connectToDevice('uuid:' + label, address));
    await report('cast_' + label, DLNA.castVideo('uuid:' + label, address, url, label === 'ok' ? null : 'Title & <b>'));
  }
  await report('disconnect', DLNA.disconnect());
  nativeHost.exit(0);
}

AppRegistry.registerComponent('quilm', () => (props) => {
  run(props).catch((e) => {
    console.error('dlna bundle failed: ' + e);
    nativeHost.exit(1);
  });
});
