// The bank harness's service worker: it takes each request from the test's
// loopback server, hands it to the native-messaging host, and posts every
// reply, and the port's end with its reason, back to the server.
// config.js, written by the test, sets KFB_TEST_PORT and KFB_HOST_NAME.
importScripts('config.js');

const base = `http://127.0.0.1:${KFB_TEST_PORT}`;
let port = null;

async function post(path, body) {
  try {
    await fetch(base + path, {method: 'POST', body: body});
  } catch (e) {
  }
}

function connect() {
  port = chrome.runtime.connectNative(KFB_HOST_NAME);
  port.onMessage.addListener((reply) => post('/reply', JSON.stringify(reply)));
  port.onDisconnect.addListener(() => {
    const why = chrome.runtime.lastError ? chrome.runtime.lastError.message : '';
    port = null;
    post('/disconnect', why);
  });
}

async function serve() {
  for (;;) {
    let answer;
    try {
      answer = await fetch(base + '/next');
    } catch (e) {
      await new Promise((done) => setTimeout(done, 200));
      continue;
    }
    if (answer.status === 410)
      return;
    if (answer.status !== 200)
      continue;
    const text = await answer.text();
    if (port === null)
      connect();
    port.postMessage(JSON.parse(text));
  }
}

connect();
post('/ready', chrome.runtime.id);
serve();
