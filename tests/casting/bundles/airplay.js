// AirPlay from the JavaScript: every method of AirPlayModule once (isConnected twice) and a
// placed AirPlayRoutePickerView. Prints "RESULT <label> <json>" per call, then exits 0.
'use strict';

const AirPlay = NativeModules.AirPlayModule;

async function report(label, promise) {
  const outcome = await promise.then((value) => ({ value }), (e) => ({ code: e.code, message: e.message }));
  console.log('RESULT ' + label + ' ' + JSON.stringify(outcome));
}

async function run() {
  console.log('RESULT components ' + JSON.stringify({ value: NativeViews.components().includes('AirPlayRoutePickerView') }));
  const picker = NativeViews.create('AirPlayRoutePickerView', {}, { x: 0, y: 0, width: 44, height: 44 });
  await report('isAirPlayAvailable', AirPlay.isAirPlayAvailable());
  await report('isConnected', AirPlay.isConnected());
  await report('isConnectedAgain', AirPlay.isConnected());
  await report('getConnectedDeviceInfo', AirPlay.getConnectedDeviceInfo());
  await report('showRoutePicker', AirPlay.showRoutePicker());
  picker.unmount();
  nativeHost.exit(0);
}

AppRegistry.registerComponent('quilm', () => () => {
  run().catch((e) => {
    console.error('airplay bundle failed: ' + e);
    nativeHost.exit(1);
  });
});
